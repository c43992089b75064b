// A request to stop one recovery job, shared by whoever asks and the job's loops.
#pragma once

#include <atomic>
#include <memory>

namespace kelvo {

// The job's loops look at it between pieces. Copies share one flag.
class cancelToken {
 public:
  cancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void request() const { flag_->store(true); }
  bool requested() const { return flag_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace kelvo

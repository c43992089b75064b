// A recovery image server for the tests, on 127.0.0.1: plain, unsized, paced, broken and stalled replies.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "generated_image.h"

namespace kelvo::testing {

class imageServer {
 public:
  // Every route serves `image`:
  //   /img/<any>      with Content-Length (any name, any query)
  //   /chunked/<any>  chunked, no declared length
  //   /missing/<any>  404 Not Found
  //   /drop/<any>     declares the full length, sends half, then closes
  //   /stall/<any>    declares the full length, sends 10 bytes, then nothing
  //   /held/<any>     with Content-Length, but waits for release() before the first byte
  //   /paced/<any>    with Content-Length, in pieces of the given sizes, each sent once
  //                   `pieceSeen` has been told the previous one arrived
  //   /endless/<any>  chunked, no declared length, the image again and again until the client goes
  explicit imageServer(std::string image) : image_(std::move(image)) {
    server_.Get(R"(/img/.*)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(image_, "application/octet-stream");
    });
    server_.Get(R"(/chunked/.*)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
        const std::size_t piece = 64 * 1024;
        if (offset < image_.size()) sink.write(image_.data() + offset, std::min(piece, image_.size() - offset));
        if (offset + piece >= image_.size()) sink.done();
        return true;
      });
    });
    server_.Get(R"(/endless/.*)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
        return !stopping_ && sink.write(image_.data(), image_.size());
      });
    });
    server_.Get(R"(/missing/.*)", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    server_.Get(R"(/drop/.*)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(image_.size(), "application/octet-stream",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;  // closes the connection mid-body
                                 sink.write(image_.data(), image_.size() / 2);
                                 return true;
                               });
    });
    server_.Get(R"(/stall/.*)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(image_.size(), "application/octet-stream",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write(image_.data(), 10);
                                 return waitFor([this] { return stopping_.load(); }, std::chrono::seconds(20)) && false;
                               });
    });
    server_.Get(R"(/held/.*)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(image_.size(), "application/octet-stream",
                               [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (!waitFor([this] { return released_ || stopping_; }, std::chrono::seconds(20)))
                                   return false;
                                 if (stopping_) return false;
                                 return sink.write(image_.data() + offset, std::min<std::size_t>(length, 64 * 1024));
                               });
    });
    server_.Get(R"(/paced/.*)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(
          image_.size(), "application/octet-stream", [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            std::size_t index = 0, end = 0;
            while (index < pieces_.size() && end + pieces_[index] <= offset) end += pieces_[index++];
            if (index > 0 && !waitFor([this, index] { return seen_ >= index || stopping_; }, std::chrono::seconds(20)))
              return false;
            if (stopping_ || index >= pieces_.size()) return false;
            return sink.write(image_.data() + offset, pieces_[index]);
          });
    });
    server_.set_logger([this](const httplib::Request&, const httplib::Response&) { ++requests_; });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing before the server runs, so the destructor must not come sooner.
    while (port_ > 0 && !server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~imageServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  // Requests answered so far.
  int requests() const { return requests_.load(); }
  void setPieces(std::vector<std::size_t> pieces) { pieces_ = std::move(pieces); }
  // Tells the paced route that one more piece reached the client.
  void pieceSeen() {
    {
      std::lock_guard lock(mu_);
      ++seen_;
    }
    cv_.notify_all();
  }

 private:
  bool waitFor(const std::function<bool()>& ready, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, ready);
  }

  std::string image_;
  std::vector<std::size_t> pieces_;
  httplib::Server server_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopping_{false};
  bool released_ = false;
  std::size_t seen_ = 0;
};

}  // namespace kelvo::testing

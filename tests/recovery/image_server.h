// A recovery image server for the tests, on 127.0.0.1: plain, unsized, paced, broken and stalled replies, and
// one that counts its bytes, cuts connections, answers ranges and conditional requests as told.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
  //   /cache/<any>    with Content-Length, behaving as the cacheRules say (setCacheRules), its body bytes
  //                   counted (bytesServed)
  explicit imageServer(std::string image) : image_(std::move(image)) {
    server_.Get(R"(/cache/.*)", [this](const httplib::Request& req, httplib::Response& res) { serveCache(req, res); });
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

  // How the /cache/ route answers.
  struct cacheRules {
    std::string etag{};          // sent when not empty; If-None-Match and If-Range are held against it
    std::string lastModified{};  // sent when not empty; If-Modified-Since and If-Range are held against it
    bool honourRange = true;     // false: a Range is ignored and the whole image sent with 200
    bool answer304 = true;       // false: a conditional request gets the whole image
    bool refuseRange = false;    // every Range answered with 416
    std::int64_t rangeSkew = 0;  // a 206 starts this many bytes off the one asked for (its Content-Range says so)
    std::size_t cutAfter = 0;    // 0: never; else the first `cuts` replies stop after this many body bytes
    int cuts = 1;
    // Once a reply has been cut: the image served from then on, with this ETag (not set: no change).
    std::optional<std::string> nextImage{}, nextEtag{};
    bool ignoreIfRange = false;  // a Range is answered whatever its If-Range says
  };
  void setCacheRules(cacheRules rules) {
    std::lock_guard lock(mu_);
    rules_ = std::move(rules);
  }
  // Body bytes the /cache/ route has sent, and the requests it saw with their headers of interest.
  std::int64_t bytesServed() const { return served_.load(); }
  struct seenRequest {
    std::string range, ifRange, ifNoneMatch, ifModifiedSince;
  };
  std::vector<seenRequest> cacheRequests() {
    std::lock_guard lock(mu_);
    return seen_requests_;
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

  void serveCache(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    seen_requests_.push_back({req.get_header_value("Range"), req.get_header_value("If-Range"),
                              req.get_header_value("If-None-Match"), req.get_header_value("If-Modified-Since")});
    const cacheRules rules = rules_;
    const auto image = std::make_shared<std::string>(replaced_.value_or(image_));
    const std::string etag = etag_.value_or(rules.etag);
    lock.unlock();
    if (!etag.empty()) res.set_header("ETag", etag);
    if (!rules.lastModified.empty()) res.set_header("Last-Modified", rules.lastModified);
    const std::string ifNoneMatch = req.get_header_value("If-None-Match");
    const std::string ifModifiedSince = req.get_header_value("If-Modified-Since");
    if (rules.answer304 &&
        ((!ifNoneMatch.empty() && ifNoneMatch == etag) ||
         (ifNoneMatch.empty() && !ifModifiedSince.empty() && ifModifiedSince == rules.lastModified))) {
      res.status = 304;
      return;
    }
    // The range is answered here, as told, not by the library: it forgets the request's.
    std::int64_t from = 0;
    const bool askedRange = !req.ranges.empty();
    if (askedRange) from = req.ranges.front().first;
    const_cast<httplib::Request&>(req).ranges.clear();  // the server's own, non-const object
    const std::string ifRange = req.get_header_value("If-Range");
    const bool sameImage = ifRange.empty() || rules.ignoreIfRange || ifRange == etag || ifRange == rules.lastModified;
    const auto size = static_cast<std::int64_t>(image->size());
    if (askedRange && rules.refuseRange) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    if (!askedRange || !rules.honourRange || !sameImage || from < 0 || from >= size) {
      from = 0;
      res.status = 200;
    } else {
      from = std::clamp<std::int64_t>(from + rules.rangeSkew, 0, size - 1);
      res.status = 206;
      res.set_header("Content-Range",
                     "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
    }
    std::size_t cutAt = 0;
    {
      std::lock_guard hold(mu_);
      if (rules.cutAfter > 0 && cut_ < rules.cuts) {
        ++cut_;
        cutAt = rules.cutAfter;
      }
    }
    res.set_content_provider(
        static_cast<std::size_t>(size - from), "application/octet-stream",
        [this, image, from, cutAt, rules](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          std::size_t n = std::min<std::size_t>(length, 64 * 1024);
          if (cutAt > 0) {
            if (offset >= cutAt) {
              replaceAfterCut(rules);
              return false;  // closes the connection mid-body
            }
            n = std::min(n, cutAt - offset);
          }
          served_ += static_cast<std::int64_t>(n);
          return sink.write(image->data() + from + offset, n);
        });
  }

  void replaceAfterCut(const cacheRules& rules) {
    std::lock_guard lock(mu_);
    if (rules.nextImage) replaced_ = rules.nextImage;
    if (rules.nextEtag) etag_ = rules.nextEtag;
  }

  std::string image_;
  cacheRules rules_;
  // The /cache/ route's image and ETag once it changed.
  std::optional<std::string> replaced_;
  std::optional<std::string> etag_;
  int cut_ = 0;
  std::atomic<std::int64_t> served_{0};
  std::vector<seenRequest> seen_requests_;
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

// A loopback fake of the model hub's file download: GET <model>/resolve/<revision>/<file> answers
// the file's bytes, honours "Range: bytes=N-" with 206 and Content-Range as the hub does, can
// redirect to a content URL first (as the hub does for large files), cut a transfer short, and
// records what it was asked.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/fake_server.hpp"

namespace qv::fakes {

class ModelHubFake {
public:
    struct Request {
        std::string path;
        std::string range;  // the Range header as sent, "" when there was none
    };

    ModelHubFake();

    // "http://127.0.0.1:<port>": what the hub base URL is pointed at.
    std::string base_url() const { return server_.base_url(); }

    // Serves `bytes` at /<model>/resolve/<revision>/<name>. With `redirect`, that URL answers 302 to
    // /content/<name> and the bytes are served there.
    void add_file(const std::string& model, const std::string& revision, const std::string& name, std::string bytes,
                  bool redirect = false);
    // Serves other bytes under the same name from now on (a tampered mirror).
    void replace_bytes(const std::string& name, std::string bytes);
    // The next answer with a body for `name` sends only its first `bytes` bytes, then drops the connection.
    void cut_next(const std::string& name, std::size_t bytes);

    // Requests that reached a file's bytes (redirect hops are not counted), in order.
    std::vector<Request> requests(const std::string& name) const;

private:
    struct File {
        std::string bytes;
        std::size_t cut = 0;  // 0 = none pending
    };

    FakeReply answer(const FakeRequest& request);

    mutable std::mutex mutex_;
    std::map<std::string, std::string> redirects_;  // resolve path -> content path
    std::map<std::string, std::string> names_;      // content path -> file name
    std::map<std::string, File> files_;             // by file name
    std::map<std::string, std::vector<Request>> requests_;
    FakeServer server_;  // last: its thread must stop before the state above goes away
};

}  // namespace qv::fakes

// Range answers follow RFC 9110: 206 with "bytes N-M/size", 416 with "bytes */size" past the end.
#include "tests/fakes/model_hub_fake.hpp"

#include <cstdio>

namespace qv::fakes {

ModelHubFake::ModelHubFake() {
    server_.handle("GET", "/", [this](const FakeRequest& r) { return answer(r); }, PathMatch::prefix);
}

void ModelHubFake::add_file(const std::string& model, const std::string& revision, const std::string& name,
                            std::string bytes, bool redirect) {
    std::lock_guard lock(mutex_);
    const std::string resolve = "/" + model + "/resolve/" + revision + "/" + name;
    if (redirect) {
        redirects_[resolve] = "/content/" + name;
        names_["/content/" + name] = name;
    } else {
        names_[resolve] = name;
    }
    files_[name].bytes = std::move(bytes);
}

void ModelHubFake::replace_bytes(const std::string& name, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[name].bytes = std::move(bytes);
}

void ModelHubFake::cut_next(const std::string& name, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    files_[name].cut = bytes;
}

std::vector<ModelHubFake::Request> ModelHubFake::requests(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(name);
    return it == requests_.end() ? std::vector<Request>{} : it->second;
}

FakeReply ModelHubFake::answer(const FakeRequest& request) {
    std::lock_guard lock(mutex_);
    if (auto r = redirects_.find(request.path); r != redirects_.end()) return FakeReply::redirect(302, r->second);
    auto n = names_.find(request.path);
    if (n == names_.end()) return FakeReply::text(404, "Entry not found");
    File& file = files_[n->second];
    const std::string range(request.headers.find("Range").value_or(""));
    requests_[n->second].push_back({request.path, range});

    const std::size_t size = file.bytes.size();
    std::size_t start = 0;
    unsigned long long requested = 0;
    if (!range.empty() && std::sscanf(range.c_str(), "bytes=%llu-", &requested) == 1) {
        if (requested >= size) {
            FakeReply reply = FakeReply::text(416, "");
            reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
            return reply;
        }
        start = static_cast<std::size_t>(requested);
    }
    std::string body = file.bytes.substr(start);
    FakeReply reply;
    if (file.cut > 0 && file.cut < body.size()) {
        // Chunked, and the connection drops before the last chunk: the client sees a cut transfer.
        reply = FakeReply::stream({body.substr(0, file.cut)}, "application/octet-stream");
        reply.drop_after_chunks = true;
        file.cut = 0;
    } else {
        reply = FakeReply::text(200, std::move(body), "application/octet-stream");
    }
    if (!range.empty()) {
        reply.status = 206;
        reply.headers.emplace_back("Content-Range",
                                   "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
    }
    reply.headers.emplace_back("Accept-Ranges", "bytes");
    return reply;
}

}  // namespace qv::fakes

// A name resolver for tests: scripted answers per name, which may change from one lookup to the next
// (the last answer repeats), and a record of every lookup. Unknown names do not resolve, so no test
// asks a real DNS server.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "backend/net/errors.hpp"
#include "backend/tools/url_fetch.hpp"

namespace qv::test {

class ScriptedResolver {
public:
    ScriptedResolver() : state_(std::make_shared<State>()) {}

    // Queues one answer of `name`: each address text in `addresses`.
    void answer(const std::string& name, const std::vector<std::string>& addresses) {
        std::vector<asio::ip::address> parsed;
        for (const auto& a : addresses) parsed.push_back(asio::ip::make_address(a));
        std::lock_guard lock(state_->mutex);
        state_->answers[name].push_back(std::move(parsed));
    }

    HostResolver resolver() const {
        return [state = state_](std::string host) -> awaitable<std::vector<asio::ip::address>> {
            std::vector<asio::ip::address> out;
            {
                std::lock_guard lock(state->mutex);
                state->lookups.push_back(host);
                auto it = state->answers.find(host);
                if (it == state->answers.end() || it->second.empty())
                    throw ResolveError("Could not resolve " + host);
                out = it->second.front();
                if (it->second.size() > 1) it->second.pop_front();
            }
            co_return out;
        };
    }

    std::vector<std::string> lookups() const {
        std::lock_guard lock(state_->mutex);
        return state_->lookups;
    }

private:
    struct State {
        std::mutex mutex;
        std::map<std::string, std::deque<std::vector<asio::ip::address>>> answers;
        std::vector<std::string> lookups;
    };
    std::shared_ptr<State> state_;
};

}  // namespace qv::test

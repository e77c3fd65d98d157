// Shared pieces of the consensus tests: a private data folder and keys, running a coroutine to its
// end, and recording the retry waits the module asks for.
#pragma once


#include <memory>
#include <string>
#include <vector>

#include "backend/net/asio.hpp"
#include "tests/support/run_awaitable.hpp"

namespace qv::testing_support {

using ::qv::test::run;

// Stores (or, with an empty value, removes) the key of a slot in the test data folder.
void set_test_key(const std::string& slot, const std::string& value);

// Records the unscaled seconds of every retry wait while alive; real waits are scaled to zero.
class RetryWaitRecorder {
public:
    RetryWaitRecorder();
    ~RetryWaitRecorder();
    std::vector<double> waits() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::testing_support

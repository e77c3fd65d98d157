// Process-wide registration of the local encoder factory.
#include "backend/consensus/local_encoder.hpp"

#include <mutex>

namespace qv {

namespace {
std::mutex factory_mutex;
LocalEncoderFactory installed_factory;
}  // namespace

void set_local_encoder_factory(LocalEncoderFactory factory) {
    std::lock_guard lock(factory_mutex);
    installed_factory = std::move(factory);
}

LocalEncoderFactory local_encoder_factory() {
    std::lock_guard lock(factory_mutex);
    return installed_factory;
}

}  // namespace qv

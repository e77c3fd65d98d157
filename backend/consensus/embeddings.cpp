// The dispatcher: picks the backend from the configuration and maps backend errors onto the generic
// kinds callers catch, keeping the backend error as the nested cause.
#include "backend/consensus/embeddings.hpp"

#include <exception>

namespace qv {

namespace {

// Raises `Generic` with the message of the exception being handled, nesting it as the cause.
// Must be called from inside a catch block.
template <typename Generic>
[[noreturn]] void rethrow_as(const std::exception& cause) {
    std::throw_with_nested(Generic(cause.what()));
}

// The provider's name; a value outside the closed set (only reachable through a cast) is shown
// by its number rather than read out of bounds.
std::string provider_name(EmbeddingsProvider provider) {
    auto index = static_cast<std::size_t>(provider);
    const auto& names = ClosedSet<EmbeddingsProvider>::names;
    return index < names.size() ? std::string(names[index]) : std::to_string(index);
}

}  // namespace

awaitable<std::vector<Embedding>> EmbeddingsClient::embed(std::vector<std::string> texts) const {
    if (texts.empty()) co_return std::vector<Embedding>{};
    const EmbeddingsConfig config = config_;
    if (config.provider == EmbeddingsProvider::bge_m3) {
        try {
            co_return co_await bge_m3_embed(config, std::move(texts));
        } catch (const LocalEmbeddingsError& e) {
            rethrow_as<EmbeddingsError>(e);
        }
    }
    if (config.provider == EmbeddingsProvider::voyage) {
        try {
            co_return co_await voyage_embed(config, std::move(texts));
        } catch (const VoyageEmbeddingsAuthError& e) {
            rethrow_as<EmbeddingsAuthError>(e);
        } catch (const VoyageEmbeddingsError& e) {
            rethrow_as<EmbeddingsError>(e);
        }
    }
    throw EmbeddingsBackendMissing("Unsupported embeddings provider '" + provider_name(config.provider) +
                                   "'. Valid values are 'bge_m3' (local, default) and 'voyage' (legacy).");
}

}  // namespace qv

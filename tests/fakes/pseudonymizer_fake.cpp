// The deterministic pseudonymiser and OCR fake over the Mistral fake.
#include "tests/fakes/pseudonymizer_fake.hpp"

#include "backend/util/crypto.hpp"
#include "backend/util/text.hpp"

namespace qv::fakes {

// The lambda captures this, so every request the Mistral fake receives is handed to answer on this
// object.
PseudonymizerFake::PseudonymizerFake() {
    mistral_.set_responder([this](const VendorRequest& request) { return answer(request); });
}

void PseudonymizerFake::seed(std::string original, std::string type, std::string proposed_placeholder) {
    std::lock_guard lock(mutex_);
    // Seeds keep their insertion order, and answer reports entities in that order; seeding the
    // same original twice makes it come back twice.
    seeds_.push_back({std::move(original), std::move(type), std::move(proposed_placeholder)});
}

void PseudonymizerFake::seed_image(const std::string& image_bytes, std::string text) {
    std::lock_guard lock(mutex_);
    // Images are keyed by the SHA-256 hex of their raw bytes, so seeding the same bytes again
    // replaces the earlier text.
    images_[sha256_hex(image_bytes)] = std::move(text);
}

void PseudonymizerFake::truncate_above(std::size_t chars) {
    std::lock_guard lock(mutex_);
    truncate_above_ = chars;
}

void PseudonymizerFake::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
}

void PseudonymizerFake::set_warnings(std::vector<std::string> warnings) {
    std::lock_guard lock(mutex_);
    warnings_ = std::move(warnings);
}

std::vector<std::string> PseudonymizerFake::texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
}

// Takes the text after the first "\n\nTEXT:\n" marker, up to the last "\n\n" in the message; if
// that last blank line comes before the text, the text runs to the end. For example,
// "A\n\nTEXT:\nhello\n\nB" yields "hello", and "A\n\nTEXT:\nhello" also yields "hello".
std::string PseudonymizerFake::text_of(const std::string& user_message) {
    const auto start = user_message.find("\n\nTEXT:\n");
    if (start == std::string::npos) return {};
    // The marker is 8 characters long.
    const auto begin = start + 8;
    const auto end = user_message.rfind("\n\n");
    return user_message.substr(begin, end == std::string::npos || end < begin ? std::string::npos : end - begin);
}

void PseudonymizerFake::set_other_responder(VendorResponder responder) {
    std::lock_guard lock(mutex_);
    other_ = std::move(responder);
}

bool PseudonymizerFake::is_pseudonymiser_request(const VendorRequest& request) {
    // A model name starting with "pixtral" marks an OCR request, and a TEXT marker in the user
    // message marks a pseudonymisation request.
    return request.model.starts_with("pixtral") || request.user.find("\n\nTEXT:\n") != std::string::npos;
}

std::optional<VendorScript> PseudonymizerFake::answer(const VendorRequest& request) {
    if (!is_pseudonymiser_request(request)) {
        // The responder is copied under the lock and called after it is released, so a slow
        // responder does not block the other setters.
        VendorResponder other;
        {
            std::lock_guard lock(mutex_);
            other = other_;
        }
        if (other) return other(request);
    }
    std::lock_guard lock(mutex_);
    if (request.model.starts_with("pixtral")) {
        std::string text;
        // Walks every message's content parts. An image_url part is either a string or an object
        // with "url", holding a data URL whose payload after the first comma is base64. The last
        // part whose decoded bytes match a seeded hash sets the text, and an unmatched image
        // leaves it empty.
        if (request.body.contains("messages"))
            for (const auto& message : request.body["messages"]) {
                if (!message.contains("content") || !message["content"].is_array()) continue;
                for (const auto& part : message["content"]) {
                    if (!part.contains("image_url")) continue;
                    const auto& url = part["image_url"];
                    const std::string data = url.is_string() ? url.get<std::string>() : url.value("url", "");
                    const auto comma = data.find(',');
                    if (comma == std::string::npos) continue;
                    const Bytes bytes = base64_decode(std::string_view(data).substr(comma + 1));
                    if (const auto it = images_.find(sha256_hex(as_view(bytes))); it != images_.end()) text = it->second;
                }
            }
        return VendorScript::answer(text);
    }
    const std::string text = text_of(request.user);
    // The text is recorded before the truncation check, so truncated requests still show up in
    // texts().
    texts_.push_back(text);
    // Lengths are counted in code points. With truncate_above(10), an 11-code-point text gets the
    // cut-off JSON fragment; with 0 the check is off.
    if (truncate_above_ > 0 && text::utf8_length(text) > truncate_above_) return VendorScript::truncated("{\"new_en");
    const auto mapping_at = request.user.find("EXISTING_MAPPING:\n");
    vendor_json known = vendor_json::object();
    if (mapping_at != std::string::npos) {
        // The mapping is the single line after the 18-character "EXISTING_MAPPING:\n" marker. It
        // is parsed without exceptions, so a malformed line yields a non-object, which filters out
        // no seeds.
        const auto line_end = request.user.find('\n', mapping_at + 18);
        known = vendor_json::parse(request.user.substr(mapping_at + 18, line_end - mapping_at - 18), nullptr, false);
    }
    vendor_json entities = vendor_json::array();
    for (const auto& seed : seeds_) {
        // A seed is reported when its original occurs anywhere in the text as a substring and is
        // not already a key of the existing mapping.
        if (text.find(seed.original) == std::string::npos || (known.is_object() && known.contains(seed.original)))
            continue;
        entities.push_back({{"original", seed.original}, {"placeholder", seed.placeholder}, {"type", seed.type}});
    }
    // Only pseudonymisation answers carry the warnings and the delay; OCR and truncated answers
    // carry neither.
    VendorScript script = VendorScript::answer_json(vendor_json{{"new_entities", entities}, {"warnings", warnings_}});
    script.delay = delay_;
    return script;
}

}  // namespace qv::fakes

// A loopback stand-in for Mistral as the pseudonymiser and OCR see it, deterministic by seed: every
// seeded original that occurs in the request's TEXT (and is not yet in its EXISTING_MAPPING) comes
// back as a new entity; an OCR request is answered with the text seeded for the image's SHA-256.
// Anything else can be scripted through the underlying Mistral fake (truncation, 401, quota, 503).
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/fakes/vendor_fakes.hpp"

namespace qv::fakes {

class PseudonymizerFake {
public:
    PseudonymizerFake();

    std::string base_url() const { return mistral_.base_url(); }
    MistralFake& mistral() { return mistral_; }

    // An original the fake "detects" wherever it occurs, with its type and (optionally) the
    // placeholder it proposes ("" proposes none).
    void seed(std::string original, std::string type, std::string proposed_placeholder = "");
    // The text an OCR request for these image bytes gets (unknown images get an empty answer).
    void seed_image(const std::string& image_bytes, std::string text);
    // Pseudonymisation requests whose TEXT is longer than `chars` code points are answered as cut
    // at the output limit (0: never).
    void truncate_above(std::size_t chars);
    // How long each pseudonymisation answer takes (so that concurrent requests overlap).
    void set_delay(std::chrono::milliseconds delay);
    // Warnings every pseudonymisation answer carries.
    void set_warnings(std::vector<std::string> warnings);

    // Answers the requests that are neither pseudonymisation nor OCR (a Mistral seat of the panel);
    // without it they get the Mistral fake's default answer.
    void set_other_responder(VendorResponder responder);
    // True for a pseudonymisation or OCR request.
    static bool is_pseudonymiser_request(const VendorRequest& request);

    // The TEXT of every pseudonymisation request, in order.
    std::vector<std::string> texts() const;

    // The TEXT part of a pseudonymisation request's user message.
    static std::string text_of(const std::string& user_message);

private:
    std::optional<VendorScript> answer(const VendorRequest& request);

    MistralFake mistral_;
    mutable std::mutex mutex_;
    struct Seed {
        std::string original, type, placeholder;
    };
    std::vector<Seed> seeds_;
    std::map<std::string, std::string> images_;  // sha256 hex → text
    std::size_t truncate_above_ = 0;
    std::vector<std::string> warnings_;
    VendorResponder other_;
    std::vector<std::string> texts_;
    std::chrono::milliseconds delay_{0};
};

}  // namespace qv::fakes

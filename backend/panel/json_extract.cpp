// Tolerant extraction of JSON from model answers and validation into the phase records.
#include "backend/panel/json_extract.hpp"

#include "backend/panel/errors.hpp"
#include "backend/panel/lenient_json.hpp"
#include "backend/panel/schemas.hpp"
#include "backend/util/json_limits.hpp"
#include "backend/util/text.hpp"

#include <fmt/core.h>

#include <cctype>

namespace qv {
namespace {

constexpr std::size_t PREVIEW_CHARS = 500;

std::optional<json> parse_strict(std::string_view text) {
    try {
        return parse_json(text);
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

std::optional<json> parse_repaired(std::string_view text) {
    try {
        json value = parse_json(repair_model_json(text));
        if ((value.is_object() || value.is_array()) && !value.empty()) return value;
    } catch (const JsonRepairError&) {
    } catch (const json::exception&) {
    }
    return std::nullopt;
}

bool starts_with_json_tag(std::string_view text) {
    if (text.size() < 4) return false;
    for (std::size_t k = 0; k < 4; ++k) {
        if (std::tolower(static_cast<unsigned char>(text[k])) != "json"[k]) return false;
    }
    return true;
}

std::string preview_literal(std::string_view raw) {
    if (raw.empty()) return "(empty response)";
    return json(std::string(text::utf8_prefix(raw, PREVIEW_CHARS)))
        .dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string_view strip_code_fence(std::string_view raw) {
    std::string_view text = text::trim(raw);
    if (text.starts_with("```")) {
        const std::size_t line_end = text.find('\n');
        text.remove_prefix(line_end == std::string_view::npos ? 3 : line_end + 1);
        text = text::trim_left(text);
        if (starts_with_json_tag(text)) text = text::trim_left(text.substr(4));
    }
    if (text.ends_with("```")) {
        text.remove_suffix(3);
        text = text::trim_right(text);
    }
    return text;
}

std::string_view strip_judge_fence(std::string_view raw) {
    std::string_view text = text::trim(raw);
    if (!text.starts_with("```")) return text;
    text = text::trim_left(text.substr(3));
    if (starts_with_json_tag(text)) text.remove_prefix(4);
    if (const std::size_t close = text.rfind("```"); close != std::string_view::npos) text = text.substr(0, close);
    return text::trim(text);
}

json parse_judge_json(std::string_view raw, const std::function<void(const JudgeJsonFailure&)>& fail) {
    const std::string_view body = strip_judge_fence(raw);
    try {
        return parse_json(body);
    } catch (const std::exception& strict) {
        try {
            return parse_json(repair_model_json(body));
        } catch (const std::exception& repair) {
            fail(JudgeJsonFailure{strict.what(), repair.what(), body});
            throw std::runtime_error(repair.what());
        }
    }
}

std::optional<json> extract_json(std::string_view raw) {
    const std::string_view text = strip_code_fence(raw);
    if (auto value = parse_strict(text)) return value;

    const std::size_t first_brace = text.find('{');
    const std::size_t last_brace = text.rfind('}');
    const bool has_stretch = first_brace != std::string_view::npos &&
                             last_brace != std::string_view::npos && last_brace > first_brace;
    const std::string_view stretch =
        has_stretch ? text.substr(first_brace, last_brace - first_brace + 1) : std::string_view{};
    if (has_stretch) {
        if (auto value = parse_strict(stretch)) return value;
    }

    if (auto value = parse_repaired(text)) return value;
    // Prose around a broken object: the repair reads JSON only, so hand it the object alone.
    if (has_stretch) {
        if (auto value = parse_repaired(stretch)) return value;
    }
    if (first_brace != std::string_view::npos) {
        if (auto value = parse_repaired(text.substr(first_brace))) return value;
    }
    return std::nullopt;
}

json parse_model_json(std::string_view raw) {
    if (auto value = extract_json(raw)) return std::move(*value);
    throw ModelSchemaError(fmt::format(
        "Response was not valid JSON even after repair. Raw response (first 500 chars): {}",
        preview_literal(raw)));
}

template <typename Record>
Record parse_json_into(std::string_view raw) {
    const json value = parse_model_json(raw);
    try {
        return validate_record<Record>(value);
    } catch (const SchemaValidationError& e) {
        const std::string dumped = dump_line_prefix(value, PREVIEW_CHARS);
        throw ModelSchemaError(fmt::format("Response did not match {} schema: {}. Parsed JSON: {}",
                                           record_name<Record>, e.what(),
                                           text::utf8_prefix(dumped, PREVIEW_CHARS)));
    }
}

template Evidence parse_json_into<Evidence>(std::string_view);
template ClaimDraft parse_json_into<ClaimDraft>(std::string_view);
template Phase1Output parse_json_into<Phase1Output>(std::string_view);
template CritiqueOutput parse_json_into<CritiqueOutput>(std::string_view);
template DissentingPoint parse_json_into<DissentingPoint>(std::string_view);
template SynthesisAudit parse_json_into<SynthesisAudit>(std::string_view);
template Phase5Output parse_json_into<Phase5Output>(std::string_view);

}  // namespace qv

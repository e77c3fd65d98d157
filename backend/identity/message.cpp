// Building, serialising and reading back Message records.
#include "backend/identity/message.hpp"

#include <fmt/core.h>

#include "backend/util/time.hpp"

namespace qv {

namespace {

const json& require(const json& obj, const char* key, const char* where) {
    auto it = obj.find(key);
    if (it == obj.end()) throw MissingKeyError(where, key);
    return *it;
}

std::string checked_text(const json& value, const char* key, const char* where) {
    if (!value.is_string())
        throw MessageFormatError(fmt::format("{} field '{}' must be text", where, key));
    return value.get<std::string>();
}

int int_field(const json& value, const char* key, const char* where) {
    if (value.is_number_integer()) return value.get<int>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (d == static_cast<double>(static_cast<int>(d))) return static_cast<int>(d);
    }
    throw MessageFormatError(fmt::format("{} field '{}' must be an integer", where, key));
}

// An optional key: absent and null both give nothing.
const json* optional_field(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

const json& list_field(const json& value, const char* key, const char* where) {
    if (!value.is_array()) throw MessageFormatError(fmt::format("{} field '{}' must be a list", where, key));
    return value;
}

// Evidence entries are texts; anything else a model wrote there is kept as its JSON text.
std::vector<std::string> evidence_list(const json* value, const char* where) {
    std::vector<std::string> out;
    if (value == nullptr) return out;
    for (const auto& item : list_field(*value, "evidence", where))
        out.push_back(item.is_string() ? item.get<std::string>() : dump_compact(item));
    return out;
}

// The flag as a truth value: false, 0, "", [], {} and null are false; everything else is true.
bool truth_value(const json* value) {
    if (value == nullptr) return false;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) return value->get<double>() != 0.0;
    if (value->is_string()) return !value->get_ref<const std::string&>().empty();
    if (value->is_array() || value->is_object()) return !value->empty();
    return false;
}

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

MissingKeyError::MissingKeyError(std::string where, std::string key)
    : MessageFormatError(fmt::format("{} is missing required key '{}'", where, key)), key_(std::move(key)) {}

std::string claim_id(std::string_view message_id, std::size_t n) {
    return fmt::format("{}.c{:02d}", message_id, n);
}

json Message::as_dict() const {
    json refs = json::array();
    for (const auto& r : references) refs.push_back(json{{"target_id", r.target_id}, {"kind", r.kind}});
    json cls = json::array();
    for (const auto& c : claims)
        cls.push_back(json{{"id", c.id}, {"text", c.text}, {"evidence", c.evidence}, {"speculation", c.speculation}});
    json out = json::object();
    out["id"] = id;
    out["timestamp"] = timestamp;
    out["phase"] = phase;
    out["round"] = round ? json(*round) : json(nullptr);
    out["model_name"] = model_name;
    out["role"] = role;
    out["stream_id"] = stream_id;
    out["session_id"] = session_id;
    out["parent_id"] = optional_text(parent_id);
    out["references"] = std::move(refs);
    out["content_full"] = content_full;
    out["content_short"] = optional_text(content_short);
    out["claims"] = std::move(cls);
    return out;
}

Message Message::from_dict(const json& data) {
    constexpr const char* MSG = "message";
    constexpr const char* CLAIM = "claim";
    constexpr const char* REF = "reference";
    if (!data.is_object()) throw MessageFormatError("message must be a JSON object");
    Message m;
    m.id = checked_text(require(data, "id", MSG), "id", MSG);
    m.timestamp = checked_text(require(data, "timestamp", MSG), "timestamp", MSG);
    m.phase = int_field(require(data, "phase", MSG), "phase", MSG);
    if (const json* r = optional_field(data, "round")) m.round = int_field(*r, "round", MSG);
    m.model_name = checked_text(require(data, "model_name", MSG), "model_name", MSG);
    m.role = checked_text(require(data, "role", MSG), "role", MSG);
    m.stream_id = checked_text(require(data, "stream_id", MSG), "stream_id", MSG);
    m.session_id = checked_text(require(data, "session_id", MSG), "session_id", MSG);
    if (const json* p = optional_field(data, "parent_id")) m.parent_id = checked_text(*p, "parent_id", MSG);
    if (const json* refs = optional_field(data, "references")) {
        for (const auto& r : list_field(*refs, "references", MSG)) {
            if (!r.is_object()) throw MessageFormatError("reference must be a JSON object");
            m.references.push_back({checked_text(require(r, "target_id", REF), "target_id", REF),
                                    checked_text(require(r, "kind", REF), "kind", REF)});
        }
    }
    m.content_full = checked_text(require(data, "content_full", MSG), "content_full", MSG);
    if (const json* s = optional_field(data, "content_short")) m.content_short = checked_text(*s, "content_short", MSG);
    if (const json* cls = optional_field(data, "claims")) {
        for (const auto& c : list_field(*cls, "claims", MSG)) {
            if (!c.is_object()) throw MessageFormatError("claim must be a JSON object");
            Claim claim;
            claim.id = checked_text(require(c, "id", CLAIM), "id", CLAIM);
            claim.text = checked_text(require(c, "text", CLAIM), "text", CLAIM);
            claim.evidence = evidence_list(optional_field(c, "evidence"), CLAIM);
            claim.speculation = truth_value(optional_field(c, "speculation"));
            m.claims.push_back(std::move(claim));
        }
    }
    return m;
}

Message build_message(const MessageArgs& args) {
    constexpr const char* RAW = "raw claim";
    Message m;
    m.id = args.message_id.empty() ? new_id() : args.message_id;
    m.timestamp = now_timestamp();
    m.phase = args.phase;
    m.round = args.round;
    m.model_name = args.model_name;
    m.role = args.role;
    m.stream_id = args.stream_id;
    m.session_id = args.session_id;
    m.parent_id = args.parent_id;
    m.references = args.references;
    m.content_full = args.content_full;
    m.content_short = args.content_short;
    std::size_t n = 0;
    for (const auto& raw : args.claims) {
        if (!raw.is_object()) throw MessageFormatError("raw claim must be a JSON object");
        Claim c;
        c.id = claim_id(m.id, ++n);
        c.text = checked_text(require(raw, "text", RAW), "text", RAW);
        c.evidence = evidence_list(optional_field(raw, "evidence"), RAW);
        c.speculation = truth_value(optional_field(raw, "speculation"));
        m.claims.push_back(std::move(c));
    }
    return m;
}

}  // namespace qv

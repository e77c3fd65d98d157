// The built-in domain bundles.
#include "backend/presets/domain_bundles.hpp"

#include <algorithm>

namespace qv {

namespace {

// Each bundle lists four presets, one more than a panel without the optional Mistral seat, so the
// fourth seat is filled when it is there.
constexpr DomainBundle BUNDLES[] = {
    {"medicine_general", "Medizin — Allgemein",
     "Allgemeinarzt + Alternativmediziner + Ernährungswissenschaftler — breite Erst-Einschätzung einer medizinischen Frage",
     {"doctor_general", "alternative_medicine", "nutritionist", "medical_researcher"}},
    {"medicine_cardio_vascular", "Medizin — Herz & Gefäße",
     "Kardiologe + Angiologe + Allgemeinarzt — kardiovaskuläre + gefäßmedizinische Fragen",
     {"cardiologist", "angiologist", "doctor_general", "medical_researcher"}},
    {"medicine_oncology", "Medizin — Onkologie",
     "Onkologe + Chirurg + Palliativmediziner — onkologische Entscheidungen mit OP- und Lebensqualitäts-Perspektive",
     {"oncologist", "surgeon", "palliative_physician", "medical_researcher"}},
    {"medicine_mental_health", "Medizin — Psyche",
     "Psychiater + Psychologe + Neurologe — psychische Gesundheit an der Schnittstelle zu Neurologie und klinischer "
     "Psychologie",
     {"psychiatrist", "psychologist", "neurologist", "medical_researcher"}},
    {"nutrition", "Ernährung",
     "Ernährungswissenschaftler + Allgemeinarzt + Naturheilkundler — evidenzbasierte Ernährungs- und "
     "Stoffwechsel-Beratung",
     {"nutritionist", "doctor_general", "naturopath", "herbalist"}},
    {"sport_and_movement", "Sport & Bewegung",
     "Orthopäde + Physiotherapeut + Ernährungswissenschaftler — Belastung, Rehab und Leistungsfähigkeit",
     {"orthopedist", "physiotherapist", "nutritionist", "doctor_general"}},
    {"law_general", "Recht — Allgemein",
     "Anwalt allgemein + Fachanwalt Handelsrecht + Gutachter — ausgewogene zivilrechtliche Erst-Einschätzung",
     {"lawyer", "lawyer_commercial", "expert_witness", "lawyer_labor"}},
    {"criminal_matters", "Straftat — Strafrecht + Ermittlung",
     "Staatsanwalt + Strafverteidiger + Kriminologe — Ermittlungs- und Strafrechts-Perspektive gleichzeitig",
     {"prosecutor", "lawyer_criminal", "criminologist", "police_detective"}},
    {"finance_and_tax", "Steuern & Finanzen",
     "Steuerberater + Wirtschaftsprüfer + Anlageberater + Anwalt Bank-/Kapitalmarktrecht — umfassende Finanz-, "
     "Steuer- und Bilanzfragen",
     {"tax_advisor", "auditor", "financial_advisor", "lawyer_finance"}},
    {"data_protection", "Datenschutz & Compliance",
     "Datenschutzexperte + Anwalt + Gutachter — DSGVO / BDSG / Berufsgeheimnis-Fragen mit juristischer und "
     "gutachterlicher Perspektive",
     {"data_protection_expert", "lawyer", "expert_witness", "lawyer_commercial"}},
    {"scientific_research", "Forschung — breit",
     "Biologe + Physiker + Mediziner-Forscher — interdisziplinäre Grundlagenforschungs-Perspektive",
     {"biologist", "physicist", "medical_researcher", "chemist"}},
};

}  // namespace

// Returns a span over the namespace-scope array, so the listing order is the array order and the
// span stays valid for the whole program.
std::span<const DomainBundle> list_bundles() { return BUNDLES; }

// This is a linear search where the first bundle with that id wins. The pointer points into the
// static array, so callers may keep it. For example, "nutrition" yields the fifth entry, and an id
// that is not listed yields nullptr.
const DomainBundle* get_bundle(std::string_view id) {
    const auto it = std::find_if(std::begin(BUNDLES), std::end(BUNDLES), [&](const DomainBundle& b) { return b.id == id; });
    return it == std::end(BUNDLES) ? nullptr : &*it;
}

// The role_preset_ids array always has four slots, and all four are copied into the JSON array in
// seat order, so the client sees the same seat order that resolve_bundle uses.
json domain_bundle_json(const DomainBundle& bundle) {
    json ids = json::array();
    for (std::string_view id : bundle.role_preset_ids) ids.push_back(id);
    return json{{"id", bundle.id},
                {"display_name", bundle.display_name},
                {"short_description", bundle.short_description},
                {"role_preset_ids", std::move(ids)}};
}

// Each id goes through catalogue.get_preset, which checks built-ins before user presets, so a user
// preset that reuses a built-in id does not change a bundle. Missing ids are dropped without
// leaving a gap. If "herbalist" were unknown, "nutrition" would resolve to three presets, and the
// next seat would get the next preset. A known bundle whose ids are all unknown gives an empty
// vector, not nullopt.
std::optional<std::vector<RolePreset>> resolve_bundle(std::string_view id, const RolePresetCatalogue& catalogue) {
    const DomainBundle* bundle = get_bundle(id);
    if (bundle == nullptr) return std::nullopt;
    std::vector<RolePreset> presets;
    for (std::string_view preset_id : bundle->role_preset_ids)
        if (auto preset = catalogue.get_preset(preset_id)) presets.push_back(std::move(*preset));
    return presets;
}

}  // namespace qv

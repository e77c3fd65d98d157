// The prompts a panel member is sent: one builder per phase (Phase 1 isolated analysis, Phase 3
// critique turn, Phase 5 synthesis) and the two fragments they share (the tool guide and the
// dialogue-mode rule). Each builder returns the system and the user text, both trimmed.
//
// All fixed text is English; topic, goal, constraints, documents and instructions are inserted as
// the user wrote them. The example answer objects are ASCII-only JSON (non-ASCII escaped as \u).
// The anti-hallucination clause is not part of these texts: the model client appends it.
#pragma once

#include "backend/identity/message.hpp"
#include "backend/settings/config_model.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct PromptPair {
    std::string system;
    std::string user;

    bool operator==(const PromptPair&) const = default;
};

// One earlier text shown to a member: a Phase 1 position, an earlier critique or a history entry.
struct PromptEntry {
    std::string model_name;
    std::string id;
    std::string content;
    // The Phase 3 round; none for positions and for the digest that stands in for compressed rounds.
    std::optional<int> round;

    bool operator==(const PromptEntry&) const = default;
};

// The entry a stored message shows: its speaker, id, full text and round.
PromptEntry prompt_entry(const Message& message);
std::vector<PromptEntry> prompt_entries(std::span<const Message> messages);

struct Phase1PromptInput {
    std::string topic;
    std::string goal;
    std::optional<std::string> constraints;  // shown only when given and not empty
    std::string document_text;               // shown only when not blank
    std::string moderator_rules;
    bool tools_available = false;
};

struct CritiquePromptInput {
    std::string topic;
    std::string goal;
    std::string moderator_rules;
    std::string own_previous_position;
    std::vector<PromptEntry> other_positions;
    std::vector<PromptEntry> previous_round_critiques;
    int round_num = 1;
    std::string dialogue_mode = "full";  // "full", "compact", "stenographic"; others read as full
    std::vector<std::string> injected_instructions;
    bool tools_available = false;
};

struct SynthesisPromptInput {
    std::string topic;
    std::string goal;
    std::string moderator_rules;
    std::vector<PromptEntry> all_positions;
    std::vector<PromptEntry> round_history;
    std::string exit_reason;
    std::vector<std::string> dialogue_mode_history;
    std::vector<std::string> skipped_models;
};

// Phase 1: the seat's sealed, isolated position. Uses the seat's name and role.
PromptPair build_phase1_prompt(const PanelMemberConfig& seat, const Phase1PromptInput& input);

// One Phase 3 turn: critique the others, update the own position.
PromptPair build_critique_prompt(const PanelMemberConfig& seat, const CritiquePromptInput& input);

// Phase 5: the designated seat writes the synthesis. The example object already carries the real
// skipped seats, mode history and exit reason for the model to echo.
PromptPair build_synthesis_prompt(const PanelMemberConfig& seat, const SynthesisPromptInput& input);

// The tool guide for `phase` ("Phase 1" or "Phase 3 round N"), starting with two line breaks;
// empty without tools.
std::string tools_block(bool tools_available, std::string_view phase);

// The dialogue-mode rule of a critique turn; any mode other than "compact" and "stenographic"
// gets the full-mode text.
std::string mode_block(std::string_view dialogue_mode);

}  // namespace qv

// The test scorer, built where only the consensus headers are seen.
#include "backend/consensus/consensus_scorer.hpp"
#include "backend/settings/config_model.hpp"

namespace qv::testing_support {

std::shared_ptr<const ConsensusScorer> make_scorer(const AppConfig& config, NliModelCall call) {
    return std::make_shared<ConsensusScorer>(EmbeddingsClient(config.embeddings),
                                             std::make_shared<NliJudge>(config.nli_judge, std::move(call)));
}

}  // namespace qv::testing_support

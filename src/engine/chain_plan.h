// Rendering a chain with its per-pixel runs fused: consecutive filters whose
// stages are PointStages and that need no analysis run as one pass (a
// FusedPointStage), with no image between them. Chains that mix point and
// neighbourhood filters fuse each run of point filters. The bytes are those
// of one pass per filter.
#pragma once

#include <memory>
#include <span>
#include <typeindex>
#include <unordered_map>

#include "core/alloc.h"
#include "core/error.h"
#include "core/filter.h"
#include "core/image.h"
#include "core/result.h"

namespace karvelo {

struct ChainEntry;

// Which filter classes give PointStages, learned from the stages their
// filters prepared. A filter can only join a run when its class is known to
// give point stages (its stage is prepared before the run's pass, on the
// run's input, which a point stage never reads); an unknown class ends the
// run first, so nothing is ever prepared twice unless a class changes its
// answer.
class PointKinds {
public:
    enum class Kind { Unknown, Point, Other };
    Kind of(const Filter& f) const;
    void learn(const Filter& f, bool point);

private:
    std::unordered_map<std::type_index, bool> kinds_;
};

// The chain rendered up to its last segment (a single filter, or a run of
// point filters): every earlier segment has been rendered at full size into
// an intermediate, and the last one is prepared as a stage over the image it
// reads. The last intermediate is kept until the plan is dropped, then given
// back to the pool.
class ChainPlan {
public:
    // input must outlive the plan. An empty chain gives no stage.
    static Result<ChainPlan, CoreError> build(std::span<const ChainEntry> chain, const RgbImage& input,
                                              const RenderView& view, PointKinds& kinds, BufferPool* pool);
    ChainPlan(ChainPlan&&) noexcept = default;
    ChainPlan& operator=(ChainPlan&&) = delete;
    ~ChainPlan();

    // The fewest full-size intermediates that building the chain's plan holds
    // at once (0, 1 or 2), filters of unknown class counted as point filters.
    static std::size_t intermediates_needed(std::span<const ChainEntry> chain, const PointKinds& kinds) noexcept;

    // The last segment's stage (null for an empty chain) and its source.
    const Stage* stage() const noexcept { return stage_.get(); }
    const RgbImage& image() const noexcept { return intermediate_ ? *intermediate_ : *input_; }
    // The last segment rendered into a new image (the chain's result).
    Result<RgbImage, CoreError> render() const;

private:
    ChainPlan(const RgbImage& input, BufferPool* pool) noexcept : input_(&input), pool_(pool) {}

    const RgbImage* input_;
    BufferPool* pool_;
    std::unique_ptr<RgbImage> intermediate_;  // stable address: stages refer to it
    StageBox stage_;
};

}  // namespace karvelo

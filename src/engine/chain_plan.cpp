#include "engine/chain_plan.h"

#include <utility>
#include <vector>

#include "engine/session.h"

namespace karvelo {

PointKinds::Kind PointKinds::of(const Filter& f) const {
    auto it = kinds_.find(std::type_index(typeid(f)));
    if (it == kinds_.end()) return Kind::Unknown;
    return it->second ? Kind::Point : Kind::Other;
}

void PointKinds::learn(const Filter& f, bool point) { kinds_[std::type_index(typeid(f))] = point; }

namespace {

// The segment waiting for its pass: a prepared stage, and the filters of a
// point run when it is one.
struct Segment {
    StageBox stage;
    std::vector<const Filter*> points;

    // The stage to run: the run's filters fused when there are several.
    StageBox take_stage() {
        if (points.size() >= 2) return StageBox(std::make_unique<FusedPointStage>(std::move(points)));
        return std::move(stage);
    }
};

bool fusable(const Filter& f, const Stage& stage) { return !f.needs_analysis() && point_stage_filter(stage) == &f; }

}  // namespace

Result<ChainPlan, CoreError> ChainPlan::build(std::span<const ChainEntry> chain, const RgbImage& input,
                                              const RenderView& view, PointKinds& kinds, BufferPool* pool) {
    ChainPlan plan(input, pool);
    std::optional<Segment> pending;

    // Renders the pending segment into the next intermediate, which replaces
    // the previous one (at most two exist at a time).
    auto flush = [&]() -> Result<void, CoreError> {
        StageBox stage = pending->take_stage();
        pending.reset();
        const RgbImage& src = plan.image();
        RgbImage next = KARVELO_TRY(RgbImage::create_uninit(src.width(), src.height(), pool));
        auto done = run_stage_into(*stage, src, next);
        stage.reset();
        if (!done) {
            recycle(pool, std::move(next));
            return err(std::move(done).error());
        }
        if (plan.intermediate_) recycle(pool, std::move(*plan.intermediate_));
        plan.intermediate_ = std::make_unique<RgbImage>(std::move(next));
        return {};
    };

    for (const ChainEntry& e : chain) {
        const Filter& f = *e.filter;
        if (pending && !pending->points.empty() && !f.needs_analysis() && kinds.of(f) == PointKinds::Kind::Point) {
            StageBox stage = KARVELO_TRY(prepare_stage(f, plan.image(), view));
            if (fusable(f, *stage)) {
                pending->points.push_back(&f);
                continue;
            }
            // The class no longer gives point stages: prepare it again on
            // its real input.
            kinds.learn(f, false);
        }
        if (pending) KARVELO_TRY(flush());
        StageBox stage = KARVELO_TRY(prepare_stage(f, plan.image(), view));
        const bool point = point_stage_filter(*stage) == &f;
        kinds.learn(f, point);
        pending.emplace();
        if (point && !f.needs_analysis()) pending->points.push_back(&f);
        pending->stage = std::move(stage);
    }
    if (pending) plan.stage_ = pending->take_stage();
    return plan;
}

std::size_t ChainPlan::intermediates_needed(std::span<const ChainEntry> chain, const PointKinds& kinds) noexcept {
    // Segments as build() forms them: a filter joins the run before it when
    // both are point filters without analysis.
    std::size_t segments = 0;
    bool point_run = false;
    for (const ChainEntry& e : chain) {
        const Filter& f = *e.filter;
        const bool point = !f.needs_analysis() && kinds.of(f) != PointKinds::Kind::Other;
        if (segments != 0 && point_run && point) continue;
        ++segments;
        point_run = point;
    }
    return segments <= 1 ? 0 : segments == 2 ? 1 : 2;
}

ChainPlan::~ChainPlan() {
    stage_.reset();
    if (intermediate_) recycle(pool_, std::move(*intermediate_));
}

Result<RgbImage, CoreError> ChainPlan::render() const {
    const RgbImage& src = image();
    if (!stage_) return src.try_clone();
    RgbImage out = KARVELO_TRY(RgbImage::create_uninit(src.width(), src.height()));
    KARVELO_TRY(run_stage_into(*stage_, src, out));
    return out;
}

}  // namespace karvelo

#include "api/router.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "api/auth.hpp"
#include "api/errors.hpp"
#include "api/guard.hpp"
#include "api/routes/frame.hpp"
#include "base/utf8.hpp"

namespace nuvrel::api {
namespace {

std::vector<std::string_view> split(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.starts_with('/')) return out;
    out.reserve(8);
    path.remove_prefix(1);
    std::size_t i = 0;
    for (;;) {
        auto j = path.find('/', i);
        if (j == std::string_view::npos) {
            out.push_back(path.substr(i));
            return out;
        }
        out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
}

bool is_param(std::string_view seg) {
    return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

// Where a pattern matches: one bit a segment, set where the pattern has a literal, the first
// segment the highest. Between patterns of one length the larger shape is the one whose first
// difference is a literal. Absent when the pattern does not match.
using Shape = std::optional<std::uint64_t>;
constexpr std::size_t kMostSegments = 64;  // longer paths match no route

Shape shape_if_matches(std::string_view pattern, const std::vector<std::string_view>& segs) {
    auto pat = split(pattern);
    if (pat.size() != segs.size() || pat.size() > kMostSegments) return std::nullopt;
    std::vector<bool> literal;
    for (std::size_t i = 0; i < pat.size(); ++i) {
        if (is_param(pat[i])) {
            if (segs[i].empty()) return std::nullopt;
            literal.push_back(false);
        } else {
            if (pat[i] != segs[i]) return std::nullopt;
            literal.push_back(true);
        }
    }
    std::uint64_t shape = 0;
    for (bool l : literal) shape = shape << 1 | (l ? 1 : 0);
    return shape;
}

// The same answer without splitting the pattern or allocating.
Shape shape_if_matches_in_place(std::string_view pattern, const std::vector<std::string_view>& segs) {
    if (!pattern.starts_with('/') || segs.size() > kMostSegments) return std::nullopt;
    std::string_view rest = pattern.substr(1);
    std::size_t n = 0;
    std::uint64_t shape = 0;
    for (;;) {
        const auto slash = rest.find('/');
        const std::string_view seg = rest.substr(0, slash);
        if (n == segs.size()) return std::nullopt;
        const bool param = is_param(seg);
        if (param ? segs[n].empty() : seg != segs[n]) return std::nullopt;
        shape = shape << 1 | (param ? 0 : 1);
        ++n;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (n != segs.size()) return std::nullopt;
    return shape;
}

// The table's distinct patterns by their number of segments and first two segments, each with
// its rows: a request tries only the patterns that can match it, not all of them in turn.
class RouteIndex {
public:
    struct Pattern {
        std::string_view text;
        std::vector<const RouteRow*> rows;
    };

    explicit RouteIndex(std::span<const RouteRow> rows) {
        for (const auto& r : rows) {
            auto it =
                std::find_if(patterns_.begin(), patterns_.end(), [&](const Pattern& p) { return p.text == r.pattern; });
            if (it == patterns_.end()) it = patterns_.insert(patterns_.end(), Pattern{r.pattern, {}});
            it->rows.push_back(&r);
        }
        for (std::size_t i = 0; i < patterns_.size(); ++i) {
            const auto segs = split(patterns_[i].text);
            // A parameter among the first two segments could match anything there.
            if (segs.size() < 2 || is_param(segs[0]) || is_param(segs[1])) {
                wide_.push_back(i);
                continue;
            }
            auto b = std::find_if(buckets_.begin(), buckets_.end(), [&](const Bucket& x) {
                return x.count == segs.size() && x.first == segs[0] && x.second == segs[1];
            });
            if (b == buckets_.end()) b = buckets_.insert(buckets_.end(), Bucket{segs.size(), segs[0], segs[1], {}});
            b->patterns.push_back(i);
        }
    }

    // Every pattern that may match the path's segments, in table order within each group.
    template <class F>
    void each_candidate(const std::vector<std::string_view>& segs, F&& f) const {
        if (segs.size() >= 2)
            for (const auto& b : buckets_)
                if (b.count == segs.size() && b.first == segs[0] && b.second == segs[1])
                    for (std::size_t i : b.patterns) f(patterns_[i]);
        for (std::size_t i : wide_) f(patterns_[i]);
    }

private:
    struct Bucket {
        std::size_t count;
        std::string_view first, second;
        std::vector<std::size_t> patterns;
    };
    std::vector<Pattern> patterns_;
    std::vector<Bucket> buckets_;
    std::vector<std::size_t> wide_;
};

const RouteIndex& route_index() {
    static const RouteIndex index(route_table());
    return index;
}

// The parameters of the matched pattern, percent-decoded.
void take_params(RouteMatch& m, std::string_view pattern, const std::vector<std::string_view>& segs) {
    std::size_t i = 0;
    std::string_view rest = pattern.substr(1);
    for (;; ++i) {
        const auto slash = rest.find('/');
        const std::string_view seg = rest.substr(0, slash);
        if (is_param(seg)) {
            std::string v = percent_decode(segs[i]);
            if (!base::utf8::is_valid(v) || v.find('\0') != std::string::npos) m.bad_param = true;
            m.params.emplace(std::string(seg.substr(1, seg.size() - 2)), std::move(v));
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
}

}  // namespace

RouteMatch match_route(std::string_view method, std::string_view path) {
    RouteMatch m;
    const auto segs = split(path);
    if (segs.empty()) return m;
    Shape best;
    const RouteIndex::Pattern* found = nullptr;
    route_index().each_candidate(segs, [&](const RouteIndex::Pattern& p) {
        auto shape = shape_if_matches_in_place(p.text, segs);
        // Where a literal and a parameter both match at one place, the literal wins.
        if (shape && (!best || *shape > *best)) {
            best = shape;
            found = &p;
        }
    });
    if (!found) return m;
    m.pattern = std::string(found->text);
    const std::string_view served = method == "HEAD" ? std::string_view("GET") : method;
    m.kind = RouteMatch::Kind::MethodNotAllowed;
    for (const RouteRow* r : found->rows) {
        // A public path stays outside the token layer for every method, its 405 included.
        m.is_public = m.is_public || r->is_public;
        if (r->method != served) continue;
        m.kind = RouteMatch::Kind::Route;
        m.handler = r->handler;
    }
    take_params(m, found->text, segs);
    return m;
}

// Every row of the table tried in turn, each pattern split.
RouteMatch match_route_by_splitting(std::string_view method, std::string_view path) {
    RouteMatch m;
    const auto segs = split(path);
    if (segs.empty()) return m;
    const auto rows = route_table();
    Shape best;
    std::string_view best_pattern;
    for (const auto& r : rows) {
        auto shape = shape_if_matches(r.pattern, segs);
        // Where a literal and a parameter both match at one place, the literal wins.
        if (shape && (!best || *shape > *best)) {
            best = shape;
            best_pattern = r.pattern;
        }
    }
    if (!best) return m;
    m.pattern = std::string(best_pattern);
    const std::string_view served = method == "HEAD" ? std::string_view("GET") : method;
    m.kind = RouteMatch::Kind::MethodNotAllowed;
    for (const auto& r : rows) {
        if (r.pattern != best_pattern) continue;
        // A public path stays outside the token layer for every method, its 405 included.
        m.is_public = m.is_public || r.is_public;
        if (r.method != served) continue;
        m.kind = RouteMatch::Kind::Route;
        m.handler = r.handler;
    }
    take_params(m, best_pattern, segs);
    return m;
}

LayerReply handle_api_request(const ApiContext& ctx, const Request& req) {
    if (!host_origin_allowed(req)) return empty_reply(403);
    const std::string path = target_path(req.target);
    RouteMatch m = match_route(req.method, path);
    if (m.kind == RouteMatch::Kind::Fallback) return api_fallback();
    const bool is_public = m.is_public;
    // `m` by value: a route run after the user's answer outlives this call; the request and the
    // context outlive the reply. Moved, not copied, into the handler the token layer keeps.
    auto route = [m = std::move(m), &ctx, &req](const AuthInfo* who) -> Response {
        if (m.kind == RouteMatch::Kind::MethodNotAllowed) return empty_reply(405);
        if (m.bad_param) return plain_text(400, "Invalid URL: path parameter is not valid UTF-8 text");
        if (!m.handler) return not_ready_response();
        return m.handler(RouteInput{ctx, req, who, m.params});
    };
    if (is_public) return route(nullptr);
    return api_auth_middleware(*ctx.host, req, [route = std::move(route)](const AuthInfo& who) { return route(&who); });
}

}  // namespace nuvrel::api

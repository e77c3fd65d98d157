// Route matching and dispatch.
#include "backend/server/router.hpp"

#include <stdexcept>

namespace qv {

namespace {

// Splits "/a/b/c" into {"a", "b", "c"}; "/" gives one empty segment, so "/" only matches "/".
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    std::string_view rest = path.substr(1);
    while (true) {
        auto slash = rest.find('/');
        parts.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    return parts;
}

bool method_matches(std::string_view route_method, std::string_view method) {
    return route_method == method || (method == "HEAD" && route_method == "GET");
}

}  // namespace

PathPattern::PathPattern(std::string_view pattern) : text_(pattern) {
    if (pattern.empty() || pattern.front() != '/') throw std::invalid_argument("route pattern must begin with '/'");
    auto parts = split_path(pattern);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string_view part = parts[i];
        Segment seg;
        if (!part.empty() && part.front() == '{') {
            if (part.back() != '}' || part.size() < 3) throw std::invalid_argument("malformed route pattern segment");
            std::string_view name = part.substr(1, part.size() - 2);
            if (name.ends_with(":path")) {
                if (i + 1 != parts.size()) throw std::invalid_argument("a {name:path} segment must come last");
                name.remove_suffix(5);
                seg.is_rest = true;
            }
            seg.is_param = true;
            seg.text = std::string(name);
        } else {
            seg.text = std::string(part);
        }
        segments_.push_back(std::move(seg));
    }
}

bool PathPattern::match(std::string_view path, Params& params) const {
    if (path.empty() || path.front() != '/') return false;
    Params found;
    std::string_view rest = path.substr(1);
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const Segment& seg = segments_[i];
        if (seg.is_rest) {
            if (rest.empty()) return false;
            found.add(seg.text, std::string(rest));
            break;
        }
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        bool last = i + 1 == segments_.size();
        if (last != (slash == std::string_view::npos)) return false;
        if (seg.is_param) {
            if (part.empty()) return false;
            found.add(seg.text, std::string(part));
        } else if (part != seg.text) {
            return false;
        }
        rest = last ? std::string_view{} : rest.substr(slash + 1);
    }
    for (const auto& [k, v] : found.pairs()) params.add(k, v);
    return true;
}

void Router::add(std::string_view method, std::string_view pattern, HttpHandler handler, RouteOptions options) {
    routes_.push_back(Route{std::string(method), PathPattern(pattern), std::move(handler), options});
}

void Router::get(std::string_view p, HttpHandler h, RouteOptions o) { add("GET", p, std::move(h), o); }
void Router::post(std::string_view p, HttpHandler h, RouteOptions o) { add("POST", p, std::move(h), o); }
void Router::put(std::string_view p, HttpHandler h, RouteOptions o) { add("PUT", p, std::move(h), o); }
void Router::patch(std::string_view p, HttpHandler h, RouteOptions o) { add("PATCH", p, std::move(h), o); }
void Router::del(std::string_view p, HttpHandler h, RouteOptions o) { add("DELETE", p, std::move(h), o); }

std::vector<std::pair<std::string, std::string>> Router::routes() const {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(routes_.size());
    for (const auto& route : routes_) out.emplace_back(route.method, route.pattern.text());
    return out;
}

void Router::websocket(std::string_view pattern, WebSocketHandler handler) {
    ws_routes_.push_back(WsRoute{PathPattern(pattern), std::move(handler)});
}

void Router::mount_static(std::shared_ptr<const StaticFiles> files) { static_ = std::move(files); }

bool Router::any_route_claims(std::string_view path) const {
    Params ignored;
    for (const auto& r : routes_)
        if (r.pattern.match(path, ignored)) return true;
    return false;
}

bool Router::serves_static_file(const HttpRequest& request) const {
    if (!static_ || (request.method != "GET" && request.method != "HEAD")) return false;
    return !any_route_claims(request.path) && static_->resolve(request.path).has_value();
}

awaitable<HttpResponse> Router::dispatch(HttpRequest& request) const {
    std::string allowed;
    for (const auto& r : routes_) {
        Params params;
        if (!r.pattern.match(request.path, params)) continue;
        if (!method_matches(r.method, request.method)) {
            if (allowed.find(r.method) == std::string::npos) allowed += (allowed.empty() ? "" : ", ") + r.method;
            continue;
        }
        request.path_params = std::move(params);
        if (r.options.too_large_detail.empty()) {
            co_await request.read_body(r.options.body_limit);
        } else {
            bool too_large = false;
            try {
                co_await request.read_body(r.options.body_limit);
            } catch (const ApiError& e) {
                if (e.status() != 413) throw;
                too_large = true;
            }
            if (too_large) throw ApiError(413, r.options.too_large_detail);
        }
        co_return co_await r.handler(request);
    }
    if (!allowed.empty()) {
        HttpResponse r = error_response(405, "Method Not Allowed");
        r.headers.set("Allow", allowed);
        co_return r;
    }
    if (static_) {
        if (auto r = static_->serve(request)) co_return std::move(*r);
    }
    co_return error_response(404, "Not Found");
}

const WebSocketHandler* Router::match_websocket(RequestHead& head) const {
    for (const auto& r : ws_routes_) {
        Params params;
        if (r.pattern.match(head.path, params)) {
            head.path_params = std::move(params);
            return &r.handler;
        }
    }
    return nullptr;
}

}  // namespace qv

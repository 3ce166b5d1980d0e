// Who may use the workbench. On 127.0.0.1 (the default) anyone on this machine, as a local program; listening on
// another address, only requests that carry the access token, a random 128-bit number made at start (or the
// setting GAUGE_HOST_TOKEN). Either way a request must name the server by one of its own names (the Host
// header: no other site's name pointed at us), and a page's WebSocket must come from one of our own pages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gauge_host::workbench {

// The setting that gives the token instead of a random one.
constexpr const char* TOKEN_SETTING = "GAUGE_HOST_TOKEN";
constexpr std::size_t TOKEN_MIN_LENGTH = 16;

class access_rules {
public:
    // Only this machine, at 127.0.0.1 or localhost, no token.
    static access_rules local(int port);
    // Listening on address (an IPv4 or IPv6 address; 0.0.0.0 or :: for every interface), with the token.
    static access_rules listening(const std::string& address, int port, std::string token);

    bool needs_token() const { return !token_.empty(); }
    // The Host header of a request, "NAME:PORT".
    bool allowed_host(std::string_view host) const;
    // The Origin header of a WebSocket request: empty (not a browser) or one of our own pages.
    bool allowed_origin(std::string_view origin) const;
    // Whether a request carries the token: in its query (?token=...) or in the cookie our pages are given.
    bool carries_token(std::string_view target, std::string_view cookies) const;
    // The Set-Cookie value that lets a page opened with the token load its own files and socket.
    std::string cookie() const;

    // The addresses a person opens: the developer's page and the display view.
    std::string address() const { return "http://" + shown_host_ + "/"; }
    std::string query() const;  // "?token=..." or empty
    const std::vector<std::string>& hosts() const { return hosts_; }

private:
    std::string token_;
    std::string cookie_name_;
    std::string shown_host_;          // "NAME:PORT" to print
    std::vector<std::string> hosts_;  // every "NAME:PORT" a request may name
};

// An IPv4 or IPv6 address written as one (a name is not).
bool is_address(const std::string& text);
// 128 random bits from the system's generator, as 32 hex digits. Throws std::runtime_error when it has none.
std::string random_token();
// The token the setting gives, if it is set: nullopt when unset; throws std::invalid_argument when too short or
// not plain URL characters.
std::optional<std::string> token_setting();
// Equal, in a time that does not depend on where they differ.
bool same_token(std::string_view expected, std::string_view given);
// The value of a query field or a cookie, unescaped where a query escapes it.
std::optional<std::string> query_field(std::string_view target, std::string_view name);
std::optional<std::string> cookie_field(std::string_view cookies, std::string_view name);

}  // namespace gauge_host::workbench

/*
 * Reads the parameters of a Digest challenge into name and value pairs and computes the answer
 * from them. parse() lets a ParamReader walk the text once, left to right, and gives up at the
 * first malformed or repeated parameter. Values are stored unescaped, so the hashes work on the
 * plain text and quoted() puts the escapes back when a value is written out. unsupportedBecause()
 * is the check to make before answer(), which builds its line without testing the challenge again;
 * both ask offersQopAuth(), so they agree on the qop form.
 */
#include "tunnel/base/DigestChallenge.h"

#include "util/StringUtil.h"

#include <cstdio>

namespace {

bool isTokenChar(char c)
{
    static const std::string_view SPECIALS = "!#$%&'*+-.^_`|~";
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           SPECIALS.find(c) != std::string_view::npos;
}

bool isControl(char c)
{
    // Goes through unsigned char because a signed char would make bytes from 0x80 up negative and
    // so count them as control characters.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

// Reads auth-params: token "=" (token / quoted-string), separated by commas, white space allowed
// around the separators.
class ParamReader {
public:
    explicit ParamReader(std::string_view text) : text_(text) {}

    // Skips white space and empty list elements; false at the end.
    bool nextParam()
    {
        while (pos_ < text_.size() && (isSpace(text_[pos_]) || text_[pos_] == ',')) {
            ++pos_;
        }
        return pos_ < text_.size();
    }

    // Call it only after nextParam() returned true. White space around '=' is accepted, so realm =
    // "a, b" gives the name realm and the value a, b; the comma inside the quotes is consumed by
    // readQuoted() and not seen as a separator.
    std::optional<std::pair<std::string, std::string>> readParam(std::string* refusal)
    {
        std::string name = readToken();
        if (name.empty()) {
            *refusal = "no directive name at position " + std::to_string(pos_);
            return std::nullopt;
        }
        skipSpace();
        if (pos_ >= text_.size() || text_[pos_] != '=') {
            *refusal = "no '=' after " + name;
            return std::nullopt;
        }
        ++pos_;
        skipSpace();
        std::optional<std::string> value;
        if (pos_ < text_.size() && text_[pos_] == '"') {
            value = readQuoted(refusal);
        } else if (std::string token = readToken(); !token.empty()) {
            value = std::move(token);
        } else {
            *refusal = "no value for " + name;
        }
        if (!value) {
            return std::nullopt;
        }
        skipSpace();
        // Only a comma or the end may follow a value: nonce="a"b stops here instead of starting a
        // parameter named b.
        if (pos_ < text_.size() && text_[pos_] != ',') {
            *refusal = "no ',' after the value of " + name;
            return std::nullopt;
        }
        return std::make_pair(StringUtil::toLower(name), *value);
    }

private:
    static bool isSpace(char c) { return c == ' ' || c == '\t'; }

    void skipSpace()
    {
        while (pos_ < text_.size() && isSpace(text_[pos_])) {
            ++pos_;
        }
    }

    std::string readToken()
    {
        const size_t start = pos_;
        while (pos_ < text_.size() && isTokenChar(text_[pos_])) {
            ++pos_;
        }
        return std::string(text_.substr(start, pos_ - start));
    }

    std::optional<std::string> readQuoted(std::string* refusal)
    {
        std::string value;
        for (++pos_; pos_ < text_.size(); ++pos_) {
            char c = text_[pos_];
            if (c == '"') {
                ++pos_;
                return value;
            }
            // An escaped character is taken as it stands, so \" adds a quote without ending the
            // value, but it still goes through the control check below. A lone backslash at the
            // very end of the text falls through and ends as unterminated.
            if (c == '\\' && pos_ + 1 < text_.size()) {
                c = text_[++pos_];
            }
            if (isControl(c)) {
                *refusal = "control character in a quoted value";
                return std::nullopt;
            }
            value += c;
        }
        *refusal = "unterminated quoted value";
        return std::nullopt;
    }

    std::string_view text_;
    size_t pos_ = 0;
};

// The inverse of readQuoted(): a"b becomes "a\"b", so a quote inside a value does not end it
// early.
std::string quoted(const std::string& value)
{
    std::string out = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

} // namespace

std::optional<DigestChallenge> DigestChallenge::parse(std::string_view params, std::string* refusal)
{
    refusal->clear();
    DigestChallenge challenge;
    ParamReader reader(params);
    while (reader.nextParam()) {
        std::optional<std::pair<std::string, std::string>> param = reader.readParam(refusal);
        if (!param) {
            return std::nullopt;
        }
        // readParam() has already lowered the name, so Realm and realm count as a repeat.
        if (challenge.has(param->first)) {
            *refusal = "directive " + param->first + " repeated";
            return std::nullopt;
        }
        challenge.directives_.push_back(std::move(*param));
    }
    return challenge;
}

// An absent directive and one with an empty value look the same here; where the difference
// matters, has() is asked as well.
std::string DigestChallenge::get(std::string_view name) const
{
    for (const auto& [key, value] : directives_) {
        if (StringUtil::equalsIgnoreCase(key, std::string(name))) {
            return value;
        }
    }
    return {};
}

bool DigestChallenge::has(std::string_view name) const
{
    for (const auto& directive : directives_) {
        if (StringUtil::equalsIgnoreCase(directive.first, std::string(name))) {
            return true;
        }
    }
    return false;
}

std::string DigestChallenge::unsupportedBecause() const
{
    if (get("nonce").empty()) {
        return "no nonce";
    }
    // Only presence counts for the realm: realm="" passes, while nonce="" was refused above like a
    // missing nonce.
    if (!has("realm")) {
        return "no realm";
    }
    if (has("algorithm") && !StringUtil::equalsIgnoreCase(get("algorithm"), "MD5")) {
        return "algorithm " + get("algorithm") + " is not supported";
    }
    if (has("qop") && !offersQopAuth()) {
        return "qop " + get("qop") + " is not supported";
    }
    return {};
}

bool DigestChallenge::offersQopAuth() const
{
    std::vector<std::string> options;
    StringUtil::split(get("qop"), ",", &options);
    for (std::string option : options) {
        StringUtil::trim(option);
        // Whole options are compared: "auth-int, auth" matches on its second entry, "auth-int"
        // alone does not.
        if (StringUtil::equalsIgnoreCase(option, "auth")) {
            return true;
        }
    }
    return false;
}

bool DigestChallenge::isStale() const
{
    return StringUtil::equalsIgnoreCase(get("stale"), "true");
}

std::string DigestChallenge::answer(const std::string& method, const std::string& uri, const std::string& user,
                                    const std::string& password, const std::string& cnonce, unsigned nonceCount) const
{
    const std::string realm = get("realm");
    const std::string nonce = get("nonce");
    const std::string ha1 = StringUtil::getHexHash(user + ":" + realm + ":" + password);
    const std::string ha2 = StringUtil::getHexHash(method + ":" + uri);

    std::string out =
        "username=" + quoted(user) + ", realm=" + quoted(realm) + ", nonce=" + quoted(nonce) + ", uri=" + quoted(uri);
    if (offersQopAuth()) {
        char nc[9];
        // Eight hex digits and the terminator fill the nine bytes; a count of 10 gives 0000000a.
        // The hash and the nc directive must carry this same text, or the server computes a
        // different response.
        std::snprintf(nc, sizeof nc, "%08x", nonceCount);
        const std::string response =
            StringUtil::getHexHash(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
        out += ", qop=auth, nc=" + std::string(nc) + ", cnonce=" + quoted(cnonce) + ", response=" + quoted(response);
    } else {
        out += ", response=" + quoted(StringUtil::getHexHash(ha1 + ":" + nonce + ":" + ha2));
    }
    if (has("opaque")) {
        out += ", opaque=" + quoted(get("opaque"));
    }
    // Sent back only if the challenge named it, and without quotes, unlike opaque.
    if (has("algorithm")) {
        out += ", algorithm=" + get("algorithm");
    }
    return out;
}

#pragma once

#include <string>
#include <vector>

// Hides the secrets of a command line before it reaches a log line or a reply: the password of
// "set user", the TURN password of "set turnCred", everything after the user id of an httpproxy
// "cred" option, and the user information of a proxy URL. Mode and command words are found case
// blind, past empty tokens and with the mode mistyped or missing, so a mistyped request hides its
// password as well as a good one.
class CliMask {
public:
    static const char* const HIDDEN;

    // The tokens as the parser splits the line, with the secrets replaced by HIDDEN.
    static std::vector<std::string> maskTokens(const std::vector<std::string>& tokens);
    // The line with its secrets replaced; unchanged when it holds none.
    static std::string maskLine(const std::string& line);
    // The same for a log line: control bytes are escaped, so a line break in a request starts no
    // line of its own.
    static std::string forLog(const std::string& line);
    // Control bytes as escapes (\t, \r, \n, \xNN), nothing masked.
    static std::string escapeControl(const std::string& line);

private:
    static void hideFrom(std::vector<std::string>& tokens, const std::vector<std::size_t>& words, std::size_t first);
    static void hideProxySecrets(const std::vector<std::string>& tokens, std::vector<std::string>& masked,
                                 const std::vector<std::size_t>& words, std::size_t first);
};

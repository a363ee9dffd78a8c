/*
 * Compares words by edit distance to suggest known ones for a mistyped one. nearest_words measures
 * the word against each known one, drops those beyond the allowed distance and keeps the ties at
 * the smallest; words_or then joins such a list into a phrase.
 */
#include "base/words.h"

#include <algorithm>
#include <cstdint>

std::size_t edit_distance(const std::string& a, const std::string& b)
{
    // d[i][j] is the distance between the first i characters of a and the first j of b.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two neighbours exchanged cost one edit: for "ab" and "ba" two replacements give 2,
            // but d[0][0] + 1 gives 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

bool edit_near_enough(std::size_t d, const std::string& known)
{
    return d <= (known.size() <= 5 ? 1u : 2u);
}

std::vector<std::string> nearest_words(const std::string& word, const std::vector<std::string>& known)
{
    constexpr std::size_t WORD_MAX = 64;
    // Bounds the size of the distance table, which grows with the word.
    if (word.size() > WORD_MAX)
        return {};
    std::size_t best = SIZE_MAX;
    std::vector<std::string> out;
    for (const std::string& k : known) {
        std::size_t d = edit_distance(word, k);
        if (!edit_near_enough(d, k) || d > best)
            continue;
        // A nearer word throws out those found so far; one at the same distance joins them.
        if (d < best)
            out.clear();
        best = d;
        if (std::find(out.begin(), out.end(), k) == out.end())
            out.push_back(k);
    }
    return out;
}

std::string words_or(const std::vector<std::string>& words)
{
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i)
        out += std::string(i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
    return out;
}

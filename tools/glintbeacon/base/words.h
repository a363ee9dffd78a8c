// Words a person may have mistyped: how far apart two words are, and which
// known words are near enough to one that was not known to be what was
// meant ("did you mean").
#ifndef GLINTBEACON_TOOL_WORDS_H
#define GLINTBEACON_TOOL_WORDS_H

#include <cstddef>
#include <string>
#include <vector>

// The edit distance between two words, an exchange of two neighbouring
// characters counting as one edit (optimal string alignment).
std::size_t edit_distance(const std::string& a, const std::string& b);
// Whether a word at distance d from a known word may be a slip for it: one
// edit for a known word of up to five characters, two for a longer one.
bool edit_near_enough(std::size_t d, const std::string& known);
// The known words nearest to word, as near as edit_near_enough allows, in
// the order given; none when nothing is that near. Words longer than 64
// characters are near nothing.
std::vector<std::string> nearest_words(const std::string& word, const std::vector<std::string>& known);
// "a", "a or b", "a, b or c".
std::string words_or(const std::vector<std::string>& words);

#endif

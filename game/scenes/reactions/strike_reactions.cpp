/*
 * Holds fixed data for the companion's reaction to being struck: emotion deltas, line pools and
 * speech styles for a first and a repeated strike, and a pool of betrayal lines. Each accessor
 * returns a reference to a function-local static built on its first call.
 */
#include "game/scenes/reactions/strike_reactions.h"

#include <nlohmann/json.hpp>

namespace pimlet::game {

using Json = nlohmann::ordered_json;

const Json& struck_emotion_deltas() {
    // Irritation falls: a strike from the human hurts more than it angers. Each step stays within
    // what one emotion update allows (0.25, trust 0.025).
    static const Json deltas = {{"irritation", -0.25}, {"sadness", 0.25},    {"fear", 0.15},
                                {"trust", -0.025},     {"affection", -0.15}, {"playfulness", -0.25}};
    return deltas;
}

const std::vector<std::string>& first_strike_lines() {
    static const std::vector<std::string> lines{"Stop that! What are you doing?", "Hey! Stop! What are you doing?",
                                                "Ow! Stop that! What has got into you?",
                                                "What\u2014 stop it! What do you think you are doing?"};
    return lines;
}

const Json& first_strike_style() {
    static const Json style = {{"style", "annoyed"}, {"emotion", "fear"}, {"intensity", 0.65}};
    return style;
}

const std::vector<std::string>& repeated_strike_lines() {
    static const std::vector<std::string> lines{
        "Have you gone mad? I am your friend!", "Have you lost your mind? It is me! I am your friend!",
        "Why are you doing this? I am your friend!", "Are you mad? I am on your side! I am your friend!"};
    return lines;
}

const Json& repeated_strike_style() {
    // Same style and emotion as the first strike, with intensity raised from 0.65 to 0.8.
    static const Json style = {{"style", "annoyed"}, {"emotion", "fear"}, {"intensity", 0.8}};
    return style;
}

const std::vector<std::string>& betrayal_lines() {
    // Unlike the two strike pools, these lines have no paired style here.
    static const std::vector<std::string> lines{"I trusted you...", "You... I trusted you.", "I trusted you. Why..."};
    return lines;
}

}  // namespace pimlet::game

#pragma once

// The words with which the model writes a stage direction instead of speaking ("*wags tail*"), as one
// non-capturing PCRE2 group. A macro, so that rule tables can join it with other literals at compile time.
#define PIMLET_STAGE_WORDS                                                                                   \
    "(?:wag(?:s|ging)?|bark(?:s|ing)?|woofs?|growl(?:s|ing)?|sigh(?:s|ing)?|yawn(?:s|ing)?|sniff(?:s|ing)?|" \
    "pant(?:s|ing)?|whine(?:s)?|whining|whimper(?:s|ing)?|howl(?:s|ing)?|yips?|lick(?:s|ing)?|huffs?|"       \
    "snort(?:s|ing)?|tilt(?:s|ing)?|stretch(?:es|ing)?|scratch(?:es|ing)?|paw(?:s|ing)?|spin(?:s|ning)?|"    \
    "jump(?:s|ing)?|hop(?:s|ping)?|bounce(?:s)?|bouncing|roll(?:s|ing)?|nod(?:s|ding)?|shrug(?:s|ging)?|"    \
    "wink(?:s|ing)?|grin(?:s|ning)?|smile(?:s)?|smiling|laugh(?:s|ing)?|giggle(?:s)?|chuckle(?:s)?|"         \
    "blink(?:s|ing)?|stare(?:s)?|staring|perk(?:s|ing)?|nudge(?:s)?|nuzzle(?:s)?|sit(?:s)?|sitting|lies|"    \
    "lay(?:s)?|curl(?:s|ing)?|flop(?:s|ping)?|tail|ears?|head)"

#pragma once

// The rules that learn facts from the human's words and observations, and that recognise fact
// questions; each compiled once per process on first use.

#include "text/js_rule.h"

namespace pimlet::learning_rules {

const js_text::Rule& question();
const js_text::Rule& hypothetical();
const js_text::Rule& correction_prefix();
const js_text::Rule& name();
const js_text::Rule& home();
const js_text::Rule& work();
const js_text::Rule& relation();
const js_text::Rule& relation_word();
const js_text::Rule& preference();
const js_text::Rule& remember_request();
const js_text::Rule& remember_prefix();
const js_text::Rule& first_person();
const js_text::Rule& life_event();
const js_text::Rule& first_words();
const js_text::Rule& quoted_words();

const js_text::Rule& not_a_statement();
// These two in Unicode mode.
const js_text::Rule& pet();
const js_text::Rule& study();

const js_text::Rule& fact_question();
const js_text::Rule& name_suffix();
const js_text::Rule& white_space_run();

}  // namespace pimlet::learning_rules

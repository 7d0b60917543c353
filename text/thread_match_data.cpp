/*
 * Gives each thread its own PCRE2 match data with room for four offset pairs, made on first
 * request and freed by the deleter when the thread ends.
 */
#include "text/thread_match_data.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <new>

namespace pimlet {

namespace {

struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};

}  // namespace

pcre2_match_data* thread_match_data() {
    thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data;
    if (!data) {
        data.reset(pcre2_match_data_create(4, nullptr));
        if (!data) throw std::bad_alloc();
    }
    return data.get();
}

}  // namespace pimlet

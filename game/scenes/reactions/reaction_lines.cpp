/*
 * Holds the companion's line pools and picks the line to speak for a reaction kind. build_pools
 * fills a map from kind to lines once, and reaction_lines keeps it as a static. pick_line chooses
 * an index per kind: random the first time, and rotating through the pool afterwards. The index is
 * remembered in line_index. It then fills the {name}, {progress} and {total} placeholders from the
 * reaction's record. A few cases return fixed lines instead: an innocent killed in a fight the
 * player started, and a finished puzzle. spoken_name makes a record's name fit for speech before
 * it is inserted.
 */
#include <cmath>
#include <stdexcept>

#include "game/scenes/reactions/game_reactions.h"
#include "text/js_json.h"
#include "text/js_string.h"
#include "text/text_catalog.h"

namespace pimlet {
namespace {

// The first line of the "enemy_powerful" pool is a catalogue text.
constexpr std::size_t enemy_powerful_catalog_entry = 42;
// Names longer than this (UTF-16 units) are cut before they are spoken.
constexpr std::size_t name_limit = 60;

// Every kind that pick_line is called with needs an entry here, or pick_line throws. Kinds such as
// "blood_trail" and "crypt_entry" have a priority but no pool. Lines containing {name}, {progress}
// or {total} get those placeholders filled by pick_line. Lines without them ignore the record.
GameReactions::LinePools build_pools() {
    GameReactions::LinePools pools;
    // emplace keeps the first pool if a kind is added twice.
    const auto add = [&pools](const char* kind, std::vector<std::string> lines) {
        pools.emplace(kind, std::move(lines));
    };
    // A pool of one line always yields that line, because (0 + 1) % 1 is 0.
    add("charms_sanctum", {"Ten charms, and it opens. Next time a door asks for my blood, offer it a button first."});
    add("bell", {"Ah! Warn me before you do that.", "My ears! Yes, the bell works.",
                 "I was perfectly composed before that.", "Was the entire valley asking for our whereabouts?",
                 "A little warning next time. I have rather good hearing.", "Well. I am certainly awake now.",
                 "You enjoyed that jump far too much.", "Give my ears a moment to stop ringing."});
    // A record without a usable name is spoken as "It". For example, "So this is {name}." becomes
    // "So this is It."
    add("arrival", {"{name}. I am reserving judgment.", "So this is {name}. Let's have a look.",
                    "New ground. Stay close.", "Another place to investigate. Naturally."});
    add("pickup", {"{name}. Suspiciously portable.", "I noticed {name}. You may pretend you did first.",
                   "Adding to the collection, are we?", "A souvenir, then.", "Keeping that? Of course you are.",
                   "{name}. I saw it first, for the record.", "Into the pocket it goes. Naturally.",
                   "{name}? Bold choice. I approve, mostly.", "You have a gift for finding things. I taught you.",
                   "Another treasure. The pockets groan.", "{name}. Try not to lose it by dinner.",
                   "Good eye. Nearly as good as my nose.", "{name}. I would have sniffed it out anyway.",
                   "Take it. Someone has to appreciate it.", "Fine. Carry it proudly.",
                   "{name}. We are becoming very well equipped."});
    add("pickup_food", {"Food. A decision I can support.", "I noticed that. In case you were considering sharing.",
                        "A snack for later. I shall remember that.", "Now that is worth making room for.",
                        "Excellent. Something we can agree has value.", "{name}. My nose approved before you did.",
                        "Food in your pocket. I will be walking closer now.",
                        "That smells like a promise. Keep it.", "{name}. Half of it is morally mine.",
                        "Finally, a find with real purpose.", "I am not staring. I am guarding it.",
                        "Good. Adventures go better on a full stomach.", "{name}. Do not let it go stale.",
                        "A wise pick. I say that with my whole stomach.", "Save some. I am fond of you, and of that.",
                        "{name}. Now we are talking."});
    add("pickup_potion",
        {"Keep that handy. I prefer you alive.", "A potion. Finally, a sensible souvenir.",
         "Good. A little insurance against your enthusiasm.", "Save that for when courage stops being enough.",
         "Useful. Let's hope it stays unopened.", "{name}. Drink it before you need me to drag you.",
         "Good. One more reason you'll be standing tomorrow.", "Keep it close. Closer than your pride.",
         "{name}. The only thing here worth more than me.", "A bottle of second chances. Keep it safe.",
         "Excellent. I hate watching you limp.", "Pocket it carefully. Glass and bravery break easily.",
         "{name}. I will remind you it exists.", "Smart. Heroes who carry those live longer.",
         "Good find. Do not waste it on a scratch.", "{name}. I feel better already. You should too."});
    add("pickup_haul", {"A proper haul. Are we moving in?", "Your pockets are going to need pockets.",
                        "You do realise we have to carry all that?",
                        "That's a lot of treasure for someone with only two hands.",
                        "I admire your complete lack of restraint.", "Everything? Yes, of course everything.",
                        "We came for adventure. Apparently also for furniture.",
                        "If you clink any louder, the enemies will hear us.", "Greedy. Efficient. I approve.",
                        "We are rich. Try not to walk like it.", "That was thorough. Even I would not sniff twice.",
                        "Cleaned it out. The room feels embarrassed.", "Well. Nobody can say we left empty-handed.",
                        "A haul fit for a dragon. Or a very proud dog.", "You loot like it is a sport.",
                        "Carry it well. I am not a pack mule."});
    add("pet_armed", {"Other hand. The unarmed one.", "You groom like a nervous assassin.",
                      "Good gesture. Idiotic equipment.", "Put the steel away and continue."});
    add("rummage", {"Find anything good in there?", "What exactly are we shopping for?",
                    "Go on, dig. I'll pretend I'm not curious.", "Leave something for the rats.",
                    "Anything worth the trouble?", "Anything edible? Asking for myself.",
                    "Dig deeper. I can smell possibility.", "Careful. Old boxes bite back sometimes.",
                    "Anything shiny? Anything tasty? Either will do.", "I will keep watch. You keep rummaging.",
                    "Thorough. I like that in a partner.", "Well? Do not keep me in suspense."});
    add("ate", {"An acceptable tribute. I may require another.", "Gone. A tragedy. Find another.",
                "You saw nothing. Especially the enthusiasm."});
    add("trap_near", {"Careful. Something is wrong with that floor.", "Slow down. I do not trust those stones.",
                      "Watch your footing here. Something feels off.",
                      "Careful here. Let us discover the trap without using your foot.",
                      "Slowly. Something here is waiting for a careless step.",
                      "Stop. That floor smells of bad intentions.", "Easy. Walk where I walk.",
                      "Something clicks under there. Please do not find out what.",
                      "Mind the stones ahead. They are too neat to be honest.",
                      "Careful. I would rather sniff out that trap than dig you out."});
    add("trap", {"That was a trap. Stay sharp.", "Careful. Even the floor wants a fight.",
                 "Watch your step. I prefer you intact.", "A trap. Move, then admire the craftsmanship.",
                 "Mind the trap. I am fond of your current number of limbs.", "Ow. The walls have opinions.",
                 "Still in one piece? Good. Keep it that way.", "A trap. Someone here hates visitors.",
                 "Move. Complain later. I will help.", "That was close. Too close for my taste."});
    add("ambush", {"An ambush. Keep your feet.", "A trap with teeth. How original.", "Stay sharp. We have company.",
                   "An ambush. How thoughtful of them to come to us.", "Company! Apparently we are not welcome.",
                   "They were waiting for us. Rude.", "Back to back. I have your tail.",
                   "Surprise. Not a nice one. Fight!", "So that was the quiet. Teeth out."});
    add("darkness", {"Lights out. Stay close.", "Darkness. Keep moving.", "It took the light. Keep your nerve.",
                     "Stay close. You still have me, for my sins.",
                     "Dark again. Apparently the room was not unpleasant enough."});
    add("light_returned", {"Light again. Good.", "There. I prefer seeing what wants us dead.",
                           "There. The scenery is dreadful, but at least it is scenery.",
                           "Light again. I shall resume looking composed."});
    // pick_line fills {progress} and {total} from the record. When progress equals total, it
    // returns a fixed completion line instead of this pool.
    add("puzzle_progress", {"{progress} of {total}. Keep going.", "That one worked. What's next?"});
    add("puzzle_reset", {"Wrong order. We try again.", "Back to the beginning. I'm still here.",
                         "Not that, then. A useful discovery. An irritating one.",
                         "Try again. I shall blame the architecture."});
    add("gate_open", {"Open. Nicely done.", "That worked. Look at us, being clever.", "A way through. Good work.",
                      "Open at last. I was beginning to take it personally.",
                      "Well done. Shall we go before it changes its mind?"});
    add("pet", {"Hmph. That hand may stay.", "I will deny enjoying this. Keep going.",
                "Careful. I could become accustomed to that hand.", "Again. Pride can survive one more."});
    add("pet_after_danger", {"There. That helps.", "Stay a moment. Just like that.",
                             "Still here. Both of us. Keep that hand there."});
    add("revived", {"You came for me. I noticed.", "On my feet. Thanks to you.", "Stay close. Let me return the favor."});
    add("recovered", {"Still here. Still have teeth.", "Give me a moment. Pride heals slower."});
    add("player_recovered", {"Better. Keep that blood inside you.", "Good. I prefer you standing."});
    add("reunion", {"Together again. Good.", "Close again at last.", "The distance between us was getting tiresome."});
    add("player_struck_dog", {"Easy. That's me.", "Your enemy is elsewhere.", "I trusted that hand."});
    add("enemy_near", {"Threat. Eyes up.", "Not alone. Keep your blade loose.", "There. Something wants blood.",
                       "Let it come closer. I have teeth.", "Careful. Something nearby has poor intentions.",
                       "{name}. Coming our way.", "Heads up. {name} has noticed us.",
                       "I smell trouble. It smells like {name}.", "Stay behind me. Or at least near me.",
                       "{name} ahead. Let it make the first mistake.", "Quiet. Something is hunting us."});
    // The first entry is taken from the text catalogue when the pools are built. The rest are
    // literals.
    add("enemy_powerful", {catalog_text(enemy_powerful_catalog_entry),
                           "Careful. {name} is well beyond us. Pick your openings.",
                           "{name}. That is no ordinary fight. It outclasses us. Keep moving.",
                           "{name} is much stronger than us. Courage is lovely; dodging is better.",
                           "{name} outclasses us. Stay mobile. Pride is not armour.",
                           "{name} is stronger than both of us. Be clever, not brave.",
                           "{name} is well beyond us. No heroic last stands, please.",
                           "{name} has us badly outmatched. Make every opening count."});
    add("combat_start", {"So much for a quiet road.", "Let them come. I was bored.", "Up. This turns ugly.",
                         "Stay with me. We can be frightened afterwards.",
                         "Here we go. Try to make us look competent.", "{name} wants a fight. Let us oblige.",
                         "Teeth out. Together.", "Fine. We do this the loud way.", "I have your flank. Go."});
    add("player_hurt", {"That blood is not theirs to take.", "Keep your feet. I have the teeth.",
                        "I saw that hit. So did my temper."});
    add("player_critical", {"No. Stay on your feet.", "Breathe. I am not done with you.", "Do not fall. Not here.",
                            "Move, curse you. Live."});
    add("player_after_battle", {"You're barely standing. Find a potion before we go on.",
                                "We survived. Now look after those wounds. I prefer you breathing.",
                                "The fight is over. Take a moment. You're badly hurt.",
                                "We won. Now tend those wounds before you spoil it.",
                                "You need healing. I refuse to celebrate with you leaking."});
    add("companion_hurt", {"Gah! Teeth for that.", "Hit me again. I dare you.", "Pain later. Blood now.",
                           "Wrong hide to bite."});
    add("enemy_wounded", {"{name} is failing \u2014 finish it!", "This is our opening. Take {name} down!",
                          "One last push. Put {name} down!", "{name} is weakening. Keep the pressure on!",
                          "{name} is nearly done. Now, before it reconsiders!"});
    add("enemy_down", {"That's one! Keep going!", "Down! That's my pack!", "Ha! Look at them fall!",
                       "One down. Save the gloating; there is more to do.", "Ha! That is how we do it. Keep going!",
                       "{name} is down. Next!", "That one will not bother us again. Eyes on the rest.",
                       "Good hit! Who wants to be next?", "Down it goes. Do not stop now.",
                       "{name} fell. I helped. Mostly."});
    add("victory", {"That's my pack! Still standing!", "We won. Gods, that felt good.", "Ha! Let the next one try us!",
                    "We won. You may look smug. Briefly.", "Still together. I could get used to that part.",
                    "Quiet again. We did that.", "Not a scratch worth mentioning. Well, a few.",
                    "That is how a proper team does it.", "We won. I knew we would. Mostly.",
                    "Over. You fought well. I fought better.", "Victory. I shall accept a treat as tribute.",
                    "They picked the wrong pair to bother."});
    // Only this line name-free pool is overridden: when the record's "playerStartedFight" is true,
    // pick_line returns its own fixed line instead.
    add("hunt", {"Dinner, then.", "Hardly a fight. Still, food is food.",
                 "That's meat. I'm not proud, but I'm interested."});
    add("innocent_killed", {"That one wasn't fighting us.", "A death. I won't call it a victory.",
                            "We could have left that one alone."});
    add("provoked_fight", {"We struck first. They still made it a fight.", "Not helpless, then. Not clean either.",
                           "That became a real fight. Remember who began it."});
    return pools;
}

// A falsy name becomes "It". The name is converted to UTF-16, and line breaks and angle brackets
// become spaces. It is then cut to 60 UTF-16 units and converted back to UTF-8.
std::string spoken_name(const game::Json* name) {
    std::u16string text = js_text::truthy(name) ? js_text::to_string(name) : std::u16string(u"It");
    // A name goes into a spoken line: no line breaks or markup.
    for (char16_t& unit : text) {
        if (unit == u'\n' || unit == u'\r' || unit == u'<' || unit == u'>') unit = u' ';
    }
    // For example, a name of 75 units is spoken as its first 60 units.
    if (text.size() > name_limit) text.resize(name_limit);
    return js_text::utf16_to_utf8(text);
}

}  // namespace

const GameReactions::LinePools& GameReactions::reaction_lines() {
    // Built on the first call and shared by every GameReactions instance afterwards.
    static const LinePools pools = build_pools();
    return pools;
}

// Throws std::runtime_error when the kind has no pool. The index is advanced and stored before the
// fixed-line cases below, so rotation moves on even when a fixed line is returned.
std::string GameReactions::pick_line(std::string_view kind, const Json& record) {
    const auto pool = reaction_lines().find(kind);
    if (pool == reaction_lines().end()) throw std::runtime_error("no reaction lines for " + std::string(kind));
    const std::vector<std::string>& lines = pool->second;
    const std::uint64_t size = lines.size();
    const Json key(std::string{kind});
    std::uint64_t index = 0;
    if (const std::uint64_t* last = line_index.find(key)) {
        // After the first pick, lines rotate. With the 4-line "arrival" pool and a stored index of
        // 3, the next index is 0, then 1.
        index = (*last + 1) % size;
    } else {
        // A random source that strays outside [0, 1) must not index outside the pool.
        const double pick = std::floor(static_cast<double>(size) * random());
        // For example, random() = 0.6 on a pool of 4 gives floor(2.4) = 2. A result of 1.0, a
        // negative value or NaN fails the range test and falls back to index 0.
        index = pick >= 0 && pick < static_cast<double>(size) ? static_cast<std::uint64_t>(pick) : 0;
    }
    line_index.set(key, index);

    const std::string name = spoken_name(js_text::member(&record, "name"));
    if (kind == "innocent_killed" && js_text::is_true(js_text::member(&record, "playerStartedFight")))
        return "We started that. I won't call it a victory.";
    const Json* progress = js_text::member(&record, "progress");
    const Json* total = js_text::member(&record, "total");
    // same_value also counts both values missing as equal, so a record with neither progress nor
    // total gets the completion line as well.
    if (kind == "puzzle_progress" && game::same_value(progress, total)) return "That's the sequence. Nicely done.";
    // Names are substituted first. Because replace_all_literal never searches inserted text, a
    // name containing "{name}" stays as it is. A later pass, however, can still replace a
    // "{progress}" or "{total}" inside an inserted name.
    std::string line = game::replace_all_literal(lines[index], "{name}", name);
    line = game::replace_all_literal(std::move(line), "{progress}", game::js_text_of(progress));
    // A missing total becomes "undefined" through js_text_of. A numeric total is written through
    // js_text::to_string.
    return game::replace_all_literal(std::move(line), "{total}", game::js_text_of(total));
}

}  // namespace pimlet

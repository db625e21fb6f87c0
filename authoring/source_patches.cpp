// The [[patch]] tables and the [bank] table, which gives the bank as bytes.
#include "authoring/source_reader.h"

namespace source_reading {

// Accepts a non-empty name made only of ASCII letters, digits, '_' and '-'. The cast to unsigned
// char keeps isalnum defined for bytes above 127. For example "lead-2" passes, "lead 2" fails at
// the space, and an empty name fails at once.
bool Reader::valid_name(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    return true;
}

// Each [[patch]] table becomes a PatchModel appended to song.patches, and its index there is its
// program number through patch_index. Errors are recorded and reading goes on, so one pass reports
// the faults of every patch.
void Reader::read_patches(const toml::node* node) {
    if (!node) return;
    const toml::array* arr = node->as_array();
    if (!arr || !arr->is_array_of_tables()) {
        error(*node, "patches are written as [[patch]] tables");
        return;
    }
    const std::vector<ParamInfo>& table = patch_params();
    for (const toml::node& pn : *arr) {
        // is_array_of_tables was checked above, so each element converts to a table here.
        const toml::table& t = *pn.as_table();
        PatchModel pm;
        // A patch without a usable name is called by its index; the third patch, for example, gets
        // "patch2", and that name enters patch_index as well.
        pm.name = "patch" + std::to_string(song.patches.size());
        if (const toml::node* n = t.get("name")) {
            const auto* s = n->as_string();
            if (!s || !valid_name(s->get())) error(*n, "a patch name is made of letters, digits, '_' and '-'");
            else pm.name = s->get();
            // A duplicate is reported, but the assignment below still points the name at this
            // later patch.
            if (s && patch_index.count(pm.name)) error(*n, "a patch named '" + pm.name + "' exists already");
        }
        patch_index[pm.name] = song.patches.size();
        // Every parameter starts at its table fallback, so a patch that sets nothing still has a
        // complete parameter block.
        for (const ParamInfo& p : table) pm.params[p.byte] = p.fallback;
        int64_t v;
        if (const toml::node* n = t.get("polyphony"))
            if (integer(*n, 0, 255, "polyphony", v)) pm.polyphony = uint8_t(v);
        std::vector<SetValue> values;
        // The group values are only collected here. Their upper bound depends on the modulation
        // entries read next, so the range check waits until the loop below.
        read_groups(t, table, {"name", "polyphony", "mod"}, "[[patch]] '" + pm.name + "'", values);
        std::set<int> targeted;
        if (const toml::node* m = t.get("mod")) {
            const toml::array* ma = m->as_array();
            if (!ma) error(*m, "mod is a list of { from, to, amount } tables");
            for (size_t i = 0; ma && i < ma->size(); ++i) {
                const toml::node& en = *ma->get(i);
                const toml::table* e = en.as_table();
                if (!e) {
                    error(en, "a modulation entry is a table { from = ..., to = ..., amount = ... }");
                    continue;
                }
                check_keys(*e, {"from", "to", "amount"}, "a modulation entry");
                // A field whose 'from', 'to' or 'amount' fails to read keeps its starting value
                // here, and the entry is still stored.
                PatchMod me{0, 64, 0};
                const toml::node* from = e->get("from");
                const toml::node* to = e->get("to");
                const toml::node* amount = e->get("amount");
                if (!from || !to || !amount) {
                    error(en, "a modulation entry needs 'from', 'to' and 'amount'");
                    continue;
                }
                if (const auto* s = from->as_string()) {
                    if (!mod_source_from_name(s->get(), me.source))
                        error(*from, "'" + s->get() + "' is no modulation source (velocity, cc1 to cc7, env1, env2, lfo1, lfo2, key)");
                } else if (integer(*from, 0, 255, "a modulation source", v)) {
                    me.source = uint8_t(v);
                }
                if (const auto* s = to->as_string()) {
                    const std::string& d = s->get();
                    const size_t dot = d.find('.');
                    // A destination is written as "group.key" and is split at its first dot. Text
                    // with no dot never names a parameter.
                    const ParamInfo* p = dot == std::string::npos ? nullptr : param_find(table, std::string_view(d).substr(0, dot), std::string_view(d).substr(dot + 1));
                    if (!p) {
                        // The message is passed as a function, so the close-match search runs only
                        // while errors are still being listed.
                        error(*to, [&] {
                            std::vector<std::string> full;
                            for (const ParamInfo& q : table) full.push_back(std::string(q.group) + "." + q.key);
                            std::string msg = "'" + d + "' is no patch parameter";
                            const std::vector<std::string> close = close_matches(d, full);
                            if (!close.empty()) {
                                msg += "; did you mean";
                                for (size_t j = 0; j < close.size(); ++j) msg += (j ? ", '" : " '") + close[j] + "'";
                                msg += "?";
                            }
                            return msg;
                        });
                    } else {
                        me.destination = uint8_t(p->byte);
                    }
                } else if (integer(*to, 0, 255, "a modulation destination", v)) {
                    me.destination = uint8_t(v);
                }
                if (integer(*amount, 0, 255, "a modulation amount", v)) me.amount = uint8_t(v);
                // The destination is recorded even when this entry had other errors. That widens
                // the allowed range of that byte in the check below.
                targeted.insert(me.destination);
                pm.mods.push_back(me);
            }
            // The count is checked after every entry has been read, so each entry's own errors are
            // reported as well.
            if (pm.mods.size() > 255) error(*m, "a patch holds at most 255 modulation entries");
        }
        for (const SetValue& sv : values) {
            // A byte that some modulation entry targets may take up to 255; any other byte takes
            // up to 128. For example, a value of 200 on a byte with no entry is reported as out of
            // range 0 to 128.
            const int64_t hi = targeted.count(sv.byte) ? 255 : 128;
            if (sv.value < 0 || sv.value > hi)
                error(sv.pos, sv.what + " is " + std::to_string(sv.value) + ", out of range 0 to " + std::to_string(hi) +
                                  (hi == 128 ? " (up to 255 only where a modulation entry targets it)" : ""));
            else
                pm.params[sv.byte] = uint8_t(sv.value);
        }
        // Each patch takes its offset in the table, 90 bytes and 3 per modulation entry.
        bank_bytes += 4 + patch_size(pm.mods.size());
        // The running total spans all patches read so far. bank_reported limits the error to the
        // first patch that crosses the limit, rather than repeating it for every patch after it.
        if (bank_bytes > max_patch_bank_size && !bank_reported) {
            error(pn, "with this patch the patch bank takes " + std::to_string(bank_bytes) +
                          " bytes; it holds at most 1048576");
            bank_reported = true;
        }
        song.patches.push_back(pm);
    }
}

// Builds a song of default settings around just the given bank or speech block, encodes it and
// runs the player's check on the image. It returns the encoder's or the check's reason, or an
// empty string when both pass. With no bank, the song gets one default patch.
std::string Reader::check_alone(const std::vector<uint8_t>* bank, const std::vector<uint8_t>* block) {
    SongModel alone;
    // The song's globals as read so far are copied, so read_globals must run before any caller of
    // this.
    alone.globals = song.globals;
    if (bank) alone.raw_bank = *bank;
    else alone.patches.resize(1);
    if (block) {
        alone.has_speech_block = true;
        alone.raw_speech_block = *block;
    }
    std::vector<uint8_t> image;
    std::string why;
    if (!image_encode(alone, image, why)) return why;
    const char* refused = song_check(image.data(), image.size());
    return refused ? refused : "";
}

// In [bank], 'raw' gives the whole bank as hex and replaces the [[patch]] tables, while 'extra'
// gives bytes stored with the bank. Both sizes are measured against max_patch_bank_size.
void Reader::read_bank(const toml::table* t) {
    if (!t) return;
    check_keys(*t, {"raw", "extra"}, "[bank]");
    std::vector<uint8_t> bytes;
    if (const toml::node* n = t->get("raw")) {
        // This conflict is reported, but reading goes on so that the raw bytes are still checked.
        if (!song.patches.empty()) error(*n, "a raw bank replaces the [[patch]] tables: give one or the other");
        if (hex_bytes(*n, "raw", bytes)) {
            // The size is checked before the trial image, so an oversize bank is never encoded.
            if (bytes.size() > max_patch_bank_size)
                error(*n, "raw holds " + std::to_string(bytes.size()) + " bytes; the patch bank holds at most 1048576");
            else if (const std::string why = check_alone(&bytes, nullptr); !why.empty())
                error(*n, "the player would refuse this bank: " + why);
            else
                song.raw_bank = bytes;
        }
    }
    if (const toml::node* n = t->get("extra"))
        if (hex_bytes(*n, "extra", bytes)) {
            // The limit counts the bank as it will be stored: the accepted raw bytes if there are
            // any, otherwise the laid-out size of the [[patch]] tables totalled in read_patches,
            // which must therefore run first.
            const uint64_t total = (song.raw_bank ? song.raw_bank->size() : bank_bytes) + bytes.size();
            if (total > max_patch_bank_size)
                error(*n, "with extra the patch bank takes " + std::to_string(total) + " bytes; it holds at most 1048576");
            else
                song.bank_extra = bytes;
        }
}

}  // namespace source_reading

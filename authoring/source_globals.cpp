// Parameter values and groups, as patches and the globals write them, and the
// [globals] table.
#include "authoring/source_reader.h"

namespace source_reading {

bool Reader::param_value(const toml::node& n, const ParamInfo& p, const std::string& what, int64_t& out) {
    // A string is looked up in p.names, a list ended by an entry with a null name or absent
    // altogether; a number goes on to integer with no range of its own.
    if (const auto* s = n.as_string()) {
        std::vector<std::string> names;
        for (const ValueName* v = p.names; v && v->name; ++v) {
            if (s->get() == v->name) {
                out = v->value;
                return true;
            }
            names.push_back(v->name);
        }
        // The error lists every value name of the parameter, or asks for a number when it has
        // none.
        std::string m = what + ": '" + s->get() + "' is not a value name";
        if (names.empty()) m += "; give a number";
        else {
            m += " (one of";
            for (const std::string& x : names) m += " " + x;
            m += ")";
        }
        error(n, m);
        return false;
    }
    // The range depends on whether a modulation entry targets the parameter:
    // the caller checks it.
    return integer(n, INT64_MIN, INT64_MAX, what, out);
}

// Reads parameters written as one table per group. Keys in own_keys are skipped for the caller to
// read, yet join the group names in the list an unknown key is matched against; every error is
// reported and reading goes on.
void Reader::read_groups(const toml::table& t, const std::vector<ParamInfo>& table, const std::vector<std::string>& own_keys,
                 const std::string& where_in, std::vector<SetValue>& values) {
    const std::vector<std::string> groups = param_groups(table);
    std::vector<std::string> allowed = own_keys;
    allowed.insert(allowed.end(), groups.begin(), groups.end());
    for (auto&& [k, v] : t) {
        const std::string key(k.str());
        if (std::find(own_keys.begin(), own_keys.end(), key) != own_keys.end()) continue;
        if (std::find(groups.begin(), groups.end(), key) == groups.end()) {
            unknown_key(k, allowed, where_in);
            continue;
        }
        const toml::table* g = v.as_table();
        // A group written as anything but a table is reported and its contents are skipped.
        if (!g) {
            error(v, "'" + key + "' is a group of parameters: write it as a table");
            continue;
        }
        for (auto&& [pk, pv] : *g) {
            const ParamInfo* p = param_find(table, key, pk.str());
            if (!p) {
                const std::string wrong(pk.str());  // clang 14 lets no lambda capture a structured binding
                error(pos_of(pk.source()), [&] {
                    // keys holds this group's parameter keys; full holds "group.key" for every
                    // parameter, so a key written under the wrong group can be suggested with its
                    // own group.
                    std::vector<std::string> keys, full;
                    for (const ParamInfo& q : table) {
                        if (key == q.group) keys.push_back(q.key);
                        full.push_back(std::string(q.group) + "." + q.key);
                    }
                    std::string m = "unknown parameter '" + key + "." + wrong + "'";
                    std::vector<std::string> close = close_matches(wrong, keys);
                    // A full name already suggested, or one equal to a key of this group, is not
                    // added again.
                    for (const std::string& f : close_matches(key + "." + wrong, full))
                        if (std::find(close.begin(), close.end(), f) == close.end() &&
                            std::find(keys.begin(), keys.end(), f) == keys.end())
                            close.push_back(f);
                    if (!close.empty()) {
                        m += "; did you mean";
                        for (size_t i = 0; i < close.size(); ++i) m += (i ? ", '" : " '") + close[i] + "'";
                        m += "?";
                    } else {
                        m += " (" + key + " has:";
                        for (const std::string& x : keys) m += " " + x;
                        m += ")";
                    }
                    return m;
                });
                continue;
            }
            int64_t value;
            const std::string what = key + "." + std::string(pk.str());
            // Only the form of the value is checked here; each value keeps its byte, position and
            // "group.key" name so the caller can check its range and name it.
            if (param_value(pv, *p, what, value)) values.push_back({p->byte, value, pos_of(pv.source()), what});
        }
    }
}

// Fills song.globals in order: zeros, each parameter's fallback at its byte, the values written in
// [globals], then the extra bytes.
void Reader::read_globals(const toml::table* t) {
    const std::vector<ParamInfo>& table = global_params();
    // Without extra the block has engine_global_count + 1 bytes.
    song.globals.assign(engine_global_count + 1, 0);
    for (const ParamInfo& p : table) song.globals[p.byte] = p.fallback;
    if (!t) return;
    std::vector<SetValue> values;
    read_groups(*t, table, {"extra"}, "[globals]", values);
    for (const SetValue& v : values) {
        // Global values run from 0 to 128; a value out of range is reported and the fallback
        // stays.
        if (v.value < 0 || v.value > 128) error(v.pos, v.what + " is " + std::to_string(v.value) + ", out of range 0 to 128");
        else song.globals[v.byte] = uint8_t(v.value);
    }
    if (const toml::node* e = t->get("extra")) {
        const toml::array* a = e->as_array();
        if (!a) {
            error(*e, "extra is a list of bytes");
            return;
        }
        if (a->size() > max_extra_globals) {
            error(*e, "extra holds " + std::to_string(a->size()) + " bytes; the global block holds at most 16384");
            return;
        }
        // With extra, the block is cut to engine_global_count bytes and the extras follow, in
        // place of the last of the engine_global_count + 1.
        song.globals.resize(engine_global_count);
        for (const toml::node& b : *a) {
            int64_t v;
            // A byte outside 0 to 255 is reported and not appended, so the bytes after it move
            // down one place.
            if (integer(b, 0, 255, "an extra global byte", v)) song.globals.push_back(uint8_t(v));
        }
    }
}

}  // namespace source_reading

// MIDI input on POSIX systems: ALSA's sequencer through libasound, loaded at run
// time, and raw MIDI devices or named pipes through plain reads.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "midi_input.h"
#include "output/alsa_library.h"

namespace {

struct Seq;         // snd_seq_t
struct ClientInfo;  // snd_seq_client_info_t
struct PortInfo;    // snd_seq_port_info_t
struct SeqEvent;    // snd_seq_event_t, read only through the decoder
struct Decoder;     // snd_midi_event_t

constexpr int seq_open_input = 2;                  // SND_SEQ_OPEN_INPUT
constexpr int seq_nonblock = 1;                    // SND_SEQ_NONBLOCK
constexpr unsigned port_cap_read = 1u << 0;        // SND_SEQ_PORT_CAP_READ
constexpr unsigned port_cap_write = 1u << 1;       // SND_SEQ_PORT_CAP_WRITE
constexpr unsigned port_cap_subs_read = 1u << 5;   // SND_SEQ_PORT_CAP_SUBS_READ
constexpr unsigned port_cap_subs_write = 1u << 6;  // SND_SEQ_PORT_CAP_SUBS_WRITE
constexpr unsigned port_cap_no_export = 1u << 7;   // SND_SEQ_PORT_CAP_NO_EXPORT
constexpr unsigned port_type_midi_generic = 1u << 1;  // SND_SEQ_PORT_TYPE_MIDI_GENERIC
constexpr unsigned port_type_application = 1u << 20;  // SND_SEQ_PORT_TYPE_APPLICATION
constexpr int system_client = 0;                   // the sequencer's own timer and announcements
constexpr size_t decoder_bytes = 64;

struct SeqApi {
    int (*open)(Seq** seq, const char* name, int streams, int mode);
    int (*close)(Seq* seq);
    int (*set_client_name)(Seq* seq, const char* name);
    int (*client_id)(Seq* seq);
    int (*create_simple_port)(Seq* seq, const char* name, unsigned caps, unsigned type);
    int (*connect_from)(Seq* seq, int own_port, int client, int port);
    int (*poll_descriptors_count)(Seq* seq, short events);
    int (*poll_descriptors)(Seq* seq, pollfd* fds, unsigned space, short events);
    int (*event_input)(Seq* seq, SeqEvent** event);
    int (*client_info_malloc)(ClientInfo** info);
    void (*client_info_free)(ClientInfo* info);
    void (*client_info_set_client)(ClientInfo* info, int client);
    int (*client_info_get_client)(const ClientInfo* info);
    const char* (*client_info_get_name)(ClientInfo* info);
    int (*query_next_client)(Seq* seq, ClientInfo* info);
    int (*port_info_malloc)(PortInfo** info);
    void (*port_info_free)(PortInfo* info);
    void (*port_info_set_client)(PortInfo* info, int client);
    void (*port_info_set_port)(PortInfo* info, int port);
    int (*port_info_get_port)(const PortInfo* info);
    const char* (*port_info_get_name)(const PortInfo* info);
    unsigned (*port_info_get_capability)(const PortInfo* info);
    int (*query_next_port)(Seq* seq, PortInfo* info);
    int (*midi_event_new)(size_t bufsize, Decoder** decoder);
    void (*midi_event_free)(Decoder* decoder);
    void (*midi_event_no_status)(Decoder* decoder, int on);
    long (*midi_event_decode)(Decoder* decoder, unsigned char* buf, long count, const SeqEvent* event);
    const char* (*strerror)(int err);
};
SeqApi g_api;

bool resolve(std::string& error) {
    SeqApi& f = g_api;
    const AlsaSymbol symbols[] = {
        {"snd_seq_open", reinterpret_cast<void**>(&f.open)},
        {"snd_seq_close", reinterpret_cast<void**>(&f.close)},
        {"snd_seq_set_client_name", reinterpret_cast<void**>(&f.set_client_name)},
        {"snd_seq_client_id", reinterpret_cast<void**>(&f.client_id)},
        {"snd_seq_create_simple_port", reinterpret_cast<void**>(&f.create_simple_port)},
        {"snd_seq_connect_from", reinterpret_cast<void**>(&f.connect_from)},
        {"snd_seq_poll_descriptors_count", reinterpret_cast<void**>(&f.poll_descriptors_count)},
        {"snd_seq_poll_descriptors", reinterpret_cast<void**>(&f.poll_descriptors)},
        {"snd_seq_event_input", reinterpret_cast<void**>(&f.event_input)},
        {"snd_seq_client_info_malloc", reinterpret_cast<void**>(&f.client_info_malloc)},
        {"snd_seq_client_info_free", reinterpret_cast<void**>(&f.client_info_free)},
        {"snd_seq_client_info_set_client", reinterpret_cast<void**>(&f.client_info_set_client)},
        {"snd_seq_client_info_get_client", reinterpret_cast<void**>(&f.client_info_get_client)},
        {"snd_seq_client_info_get_name", reinterpret_cast<void**>(&f.client_info_get_name)},
        {"snd_seq_query_next_client", reinterpret_cast<void**>(&f.query_next_client)},
        {"snd_seq_port_info_malloc", reinterpret_cast<void**>(&f.port_info_malloc)},
        {"snd_seq_port_info_free", reinterpret_cast<void**>(&f.port_info_free)},
        {"snd_seq_port_info_set_client", reinterpret_cast<void**>(&f.port_info_set_client)},
        {"snd_seq_port_info_set_port", reinterpret_cast<void**>(&f.port_info_set_port)},
        {"snd_seq_port_info_get_port", reinterpret_cast<void**>(&f.port_info_get_port)},
        {"snd_seq_port_info_get_name", reinterpret_cast<void**>(&f.port_info_get_name)},
        {"snd_seq_port_info_get_capability", reinterpret_cast<void**>(&f.port_info_get_capability)},
        {"snd_seq_query_next_port", reinterpret_cast<void**>(&f.query_next_port)},
        {"snd_midi_event_new", reinterpret_cast<void**>(&f.midi_event_new)},
        {"snd_midi_event_free", reinterpret_cast<void**>(&f.midi_event_free)},
        {"snd_midi_event_no_status", reinterpret_cast<void**>(&f.midi_event_no_status)},
        {"snd_midi_event_decode", reinterpret_cast<void**>(&f.midi_event_decode)},
        {"snd_strerror", reinterpret_cast<void**>(&f.strerror)},
    };
    char why[200];
    if (alsa_resolve(symbols, sizeof symbols / sizeof symbols[0], why, sizeof why)) return true;
    error = why;
    return false;
}

Seq* seq_of(MidiInput& in) { return static_cast<Seq*>(in.seq); }

}  // namespace

bool midi_open(MidiInput& in, std::string& error) {
    if (!resolve(error)) return false;
    Seq* seq = nullptr;
    // Opens the default sequencer for input only and non-blocking, so that event_input returns at
    // once when no event waits; midi_read relies on this to stop draining.
    int err = g_api.open(&seq, "default", seq_open_input, seq_nonblock);
    if (err < 0) {
        // The usual reason: the kernel's sequencer (module snd-seq) is not there.
        if (access("/dev/snd/seq", F_OK) != 0)
            error = "this machine has no ALSA sequencer (/dev/snd/seq is missing: the kernel's snd-seq module is "
                    "not loaded)";
        else
            error = std::string("cannot open ALSA's sequencer: ") + g_api.strerror(err);
        return false;
    }
    // The name is what other clients see when they list this one; a failure to set it is not
    // treated as an error.
    g_api.set_client_name(seq, "tarn keys");
    // Write and subscription-write capabilities let other clients send to this port, and let
    // midi_connect subscribe a source port to it.
    const int port = g_api.create_simple_port(seq, "keys", port_cap_write | port_cap_subs_write,
                                              port_type_midi_generic | port_type_application);
    Decoder* decoder = nullptr;
    // A failed decoder allocation has no error code to quote, so -ENOMEM stands for it in the
    // message; either failure closes the sequencer before returning, so nothing stays open.
    if (port < 0 || g_api.midi_event_new(decoder_bytes, &decoder) < 0) {
        error = std::string("cannot make a port on ALSA's sequencer: ") + g_api.strerror(port < 0 ? port : -ENOMEM);
        g_api.close(seq);
        return false;
    }
    g_api.midi_event_no_status(decoder, 1);  // every message with its status byte
    in.seq = seq;
    in.decoder = decoder;
    // Recorded so that midi_ports can leave this program's own port out of the list.
    in.own_client = g_api.client_id(seq);
    in.own_port = port;
    // The sequencer's descriptors are appended after any already in in.fds, such as a raw device
    // opened first.
    pollfd fds[midi_max_fds];
    int count = g_api.poll_descriptors_count(seq, POLLIN);
    // Clamps the count to the free slots: with one slot already taken by a raw descriptor, at most
    // midi_max_fds - 1 are copied.
    if (count > midi_max_fds - in.fd_count) count = midi_max_fds - in.fd_count;
    count = count > 0 ? g_api.poll_descriptors(seq, fds, unsigned(count), POLLIN) : 0;
    for (int i = 0; i < count; ++i) in.fds[in.fd_count++] = fds[i].fd;
    return true;
}

// Lists every other client's port that can be read from and subscribed to. It returns an empty
// list when the sequencer is not open or either info block cannot be allocated.
std::vector<MidiPort> midi_ports(MidiInput& in) {
    std::vector<MidiPort> ports;
    if (!in.seq) return ports;
    ClientInfo* client = nullptr;
    PortInfo* port = nullptr;
    if (g_api.client_info_malloc(&client) < 0) return ports;
    if (g_api.port_info_malloc(&port) < 0) {
        g_api.client_info_free(client);
        return ports;
    }
    // Client -1 starts the enumeration, so the first query returns the lowest client.
    g_api.client_info_set_client(client, -1);
    while (g_api.query_next_client(seq_of(in), client) >= 0) {
        const int id = g_api.client_info_get_client(client);
        // The system client carries only timers and announcements, and this program's own port is
        // not a source to connect to.
        if (id == system_client || id == in.own_client) continue;
        g_api.port_info_set_client(port, id);
        // Port -1 restarts the port enumeration for each client.
        g_api.port_info_set_port(port, -1);
        while (g_api.query_next_port(seq_of(in), port) >= 0) {
            const unsigned caps = g_api.port_info_get_capability(port);
            // Needs both read and subscription-read capability: a port with only READ set fails,
            // one with READ, SUBS_READ and WRITE passes; any port marked NO_EXPORT is skipped.
            if ((caps & (port_cap_read | port_cap_subs_read)) != (port_cap_read | port_cap_subs_read) ||
                (caps & port_cap_no_export))
                continue;
            ports.push_back(MidiPort{id, g_api.port_info_get_port(port), g_api.client_info_get_name(client),
                                     g_api.port_info_get_name(port)});
        }
    }
    g_api.port_info_free(port);
    g_api.client_info_free(client);
    return ports;
}

// Needs a successful midi_open: it subscribes this program's own port to the given source port,
// and a failure names the source as client:port.
bool midi_connect(MidiInput& in, const MidiPort& port, std::string& error) {
    const int err = g_api.connect_from(seq_of(in), in.own_port, port.client, port.port);
    if (err >= 0) return true;
    error = "cannot connect MIDI port " + std::to_string(port.client) + ":" + std::to_string(port.port) + ": " +
            g_api.strerror(err);
    return false;
}

bool midi_open_raw(MidiInput& in, const std::string& path, std::string& error) {
    // A named pipe is opened for writing too (as Linux allows), so that it stays
    // open between its writers instead of ending when the first one closes it, and
    // without blocking, so that open does not wait for a writer.
    struct stat st {};
    // stat failing (a missing path) just counts as not a pipe; the open below then reports the
    // error.
    const bool pipe = stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    // O_NOCTTY keeps a terminal-like device from becoming the controlling terminal, and O_CLOEXEC
    // keeps the descriptor out of child processes.
    const int fd = open(path.c_str(), (pipe ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open MIDI input " + path + ": " + std::strerror(errno);
        return false;
    }
    // raw_fd is set even when in.fds is full, so midi_read still reads it, though it is then not
    // among the polled descriptors.
    in.raw_fd = fd;
    if (in.fd_count < midi_max_fds) in.fds[in.fd_count++] = fd;
    return true;
}

// Fills bytes with raw device bytes first, passed on as read and possibly cut mid-message, then
// with whole messages decoded from sequencer events. Returns the count written and never blocks.
size_t midi_read(MidiInput& in, uint8_t* bytes, size_t space) {
    size_t got = 0;
    if (in.raw_fd >= 0 && !in.ended) {
        // EAGAIN, EWOULDBLOCK and EINTR only mean nothing is there yet; end of file or any other
        // error ends the raw input for good.
        const ssize_t n = read(in.raw_fd, bytes, space);
        if (n > 0) {
            got = size_t(n);
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            // The writer of a pipe went away, or the device did: nothing more comes.
            in.ended = true;
            // Removes the raw descriptor by moving the last one into its slot: fds {a, raw, c}
            // with count 3 become {a, c} with count 2.
            for (int i = 0; i < in.fd_count; ++i)
                if (in.fds[i] == in.raw_fd) in.fds[i] = in.fds[--in.fd_count];
        }
    }
    // Stops while fewer than three bytes are free, enough for the longest channel message (status
    // and two data bytes); with space 64 and got 62 no event is taken.
    while (in.seq && got + 3 <= space) {
        SeqEvent* event = nullptr;
        if (g_api.event_input(seq_of(in), &event) < 0 || !event) break;
        // Events without a MIDI form (connections, announcements) do not decode.
        const long n = g_api.midi_event_decode(static_cast<Decoder*>(in.decoder), bytes + got, long(space - got), event);
        // A decode that returns zero or less adds nothing; the event is still consumed.
        if (n > 0) got += size_t(n);
    }
    return got;
}

// Releases the decoder, the sequencer and the raw descriptor, then resets every field to
// MidiInput's defaults so a later midi_open starts from nothing.
void midi_close(MidiInput& in) {
    if (in.decoder) g_api.midi_event_free(static_cast<Decoder*>(in.decoder));
    if (in.seq) g_api.close(seq_of(in));
    if (in.raw_fd >= 0) close(in.raw_fd);
    in = MidiInput{};
}

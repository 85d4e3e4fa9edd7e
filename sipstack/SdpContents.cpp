#include "sipstack/SdpContents.h"

#include "sipstack/OsipSupport.h"

#include <osipparser2/sdp_message.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace sipstack {

namespace {

struct SdpDeleter {
    void operator()(sdp_message_t* sdp) const { sdp_message_free(sdp); }
};

std::string field(const char* value)
{
    return value ? std::string(value) : std::string();
}

std::vector<std::string> readStrings(const osip_list_t* list)
{
    std::vector<std::string> values;
    for (int i = 0; i < osip_list_size(list); ++i) {
        values.push_back(field(Osip::item<char>(list, i)));
    }
    return values;
}

SdpConnection connectionOf(const sdp_connection_t* c)
{
    return SdpConnection{field(c->c_nettype), field(c->c_addrtype), field(c->c_addr), field(c->c_addr_multicast_ttl),
                         field(c->c_addr_multicast_int)};
}

std::vector<SdpConnection> readConnections(const osip_list_t* list)
{
    std::vector<SdpConnection> values;
    for (int i = 0; i < osip_list_size(list); ++i) {
        values.push_back(connectionOf(Osip::item<sdp_connection_t>(list, i)));
    }
    return values;
}

// Nullopt when a value is not a number, which RFC 4566 requires.
std::optional<std::vector<SdpBandwidth>> readBandwidths(const osip_list_t* list)
{
    std::vector<SdpBandwidth> values;
    for (int i = 0; i < osip_list_size(list); ++i) {
        const auto* b = Osip::item<sdp_bandwidth_t>(list, i);
        const std::optional<unsigned long> value = Osip::number(field(b->b_bandwidth), 0xffffffffUL);
        if (!value) {
            return std::nullopt;
        }
        values.push_back(SdpBandwidth{field(b->b_bwtype), *value});
    }
    return values;
}

SdpAttributes readAttributes(const osip_list_t* list)
{
    SdpAttributes values;
    for (int i = 0; i < osip_list_size(list); ++i) {
        const auto* a = Osip::item<sdp_attribute_t>(list, i);
        values.add(field(a->a_att_field), field(a->a_att_value));
    }
    return values;
}

std::optional<SdpKey> readKey(const sdp_key_t* k)
{
    if (!k) {
        return std::nullopt;
    }
    return SdpKey{field(k->k_keytype), field(k->k_keydata)};
}

// SDP lines end in CRLF or LF (RFC 4566). oSIP's parser reads past the end of its buffer when
// a line ends in a CR alone, or in an LF alone after an m= line without formats, so every line
// reaches it ending in CRLF; a NUL would end its C string early. Nullopt for such text.
std::optional<std::string> withCrlfLines(std::string_view text)
{
    std::string lines;
    lines.reserve(text.size() + text.size() / 16 + 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\0' || (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
            return std::nullopt;
        }
        if (c == '\n' && (i == 0 || text[i - 1] != '\r')) {
            lines += '\r';
        }
        lines += c;
    }
    if (!lines.empty() && lines.back() != '\n') {
        lines += "\r\n";
    }
    return lines;
}

// The rank of a line in RFC 4566's order of its part (session or medium); r= lines rank with
// the t= line they repeat. A line of no known type ranks last.
std::size_t rankOf(std::string_view line, std::string_view order)
{
    if (line.size() < 2 || line[1] != '=') {
        return order.size();
    }
    const char type = line[0] == 'r' ? 't' : line[0];
    const std::size_t rank = order.find(type);
    return rank == std::string_view::npos ? order.size() : rank;
}

// Softphones do not all keep RFC 4566's order of lines (several put session-level a= lines
// before t=); oSIP reads that order only. Each part (the session, each medium from its m= line
// on) is put in it; lines of one type keep their order, r= lines stay after their t= line.
std::string inRfcOrder(const std::string& crlfLines)
{
    std::vector<std::vector<std::string_view>> parts(1);
    const std::string_view text(crlfLines);
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start) + 1; // every line ends in CRLF
        const std::string_view line = text.substr(start, end - start);
        if (line.starts_with("m=")) {
            parts.emplace_back();
        }
        parts.back().push_back(line);
        start = end;
    }
    std::string ordered;
    ordered.reserve(crlfLines.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string_view order = i == 0 ? "vosiuepcbtrzka" : "micbka";
        std::stable_sort(parts[i].begin(), parts[i].end(), [order](std::string_view a, std::string_view b) {
            return rankOf(a, order) < rankOf(b, order);
        });
        for (const std::string_view line : parts[i]) {
            ordered += line;
        }
    }
    return ordered;
}

std::unique_ptr<sdp_message_t, SdpDeleter> readSdp(std::string_view text)
{
    const std::optional<std::string> crlfLines = withCrlfLines(text);
    if (!crlfLines) {
        return nullptr;
    }
    const std::string lines = inRfcOrder(*crlfLines);
    Osip::ready();
    sdp_message_t* raw = nullptr;
    if (sdp_message_init(&raw) != 0) {
        return nullptr;
    }
    std::unique_ptr<sdp_message_t, SdpDeleter> sdp(raw);
    if (sdp_message_parse(raw, lines.c_str()) != 0) {
        return nullptr;
    }
    return sdp;
}

} // namespace

std::unique_ptr<SdpContents> SdpContents::parse(std::string_view text)
{
    const std::unique_ptr<sdp_message_t, SdpDeleter> sdp = readSdp(text);
    if (!sdp) {
        return nullptr;
    }
    const sdp_message_t* raw = sdp.get();

    std::unique_ptr<SdpContents> contents(new SdpContents());
    contents->version_ = field(raw->v_version);
    contents->origin_ = Origin{field(raw->o_username), field(raw->o_sess_id),  field(raw->o_sess_version),
                               field(raw->o_nettype),  field(raw->o_addrtype), field(raw->o_addr)};
    contents->sessionName_ = field(raw->s_name);
    contents->information_ = field(raw->i_info);
    contents->uri_ = field(raw->u_uri);
    contents->emails_ = readStrings(&raw->e_emails);
    contents->phones_ = readStrings(&raw->p_phones);
    if (raw->c_connection) {
        contents->connection_ = connectionOf(raw->c_connection);
    }
    std::optional<std::vector<SdpBandwidth>> sessionBandwidths = readBandwidths(&raw->b_bandwidths);
    if (!sessionBandwidths) {
        return nullptr;
    }
    contents->bandwidths_ = std::move(*sessionBandwidths);
    for (int i = 0; i < osip_list_size(&raw->t_descrs); ++i) {
        const auto* t = Osip::item<sdp_time_descr_t>(&raw->t_descrs, i);
        contents->times_.push_back(Time{field(t->t_start_time), field(t->t_stop_time), readStrings(&t->r_repeats)});
    }
    contents->zoneAdjustments_ = field(raw->z_adjustments);
    contents->key_ = readKey(raw->k_key);
    contents->attributes_ = readAttributes(&raw->a_attributes);

    for (int i = 0; i < osip_list_size(&raw->m_medias); ++i) {
        const auto* m = Osip::item<sdp_media_t>(&raw->m_medias, i);
        const std::optional<unsigned long> port = Osip::number(field(m->m_port), 65535);
        const std::optional<unsigned long> portCount =
            m->m_number_of_port ? Osip::number(field(m->m_number_of_port), 65535) : std::optional<unsigned long>(0);
        std::optional<std::vector<SdpBandwidth>> mediumBandwidths = readBandwidths(&m->b_bandwidths);
        if (!port || !portCount || !mediumBandwidths) {
            return nullptr;
        }
        SdpMedium medium(field(m->m_media), static_cast<unsigned>(*port), field(m->m_proto));
        medium.portCount_ = static_cast<unsigned>(*portCount);
        medium.formats_ = readStrings(&m->m_payloads);
        medium.information_ = field(m->i_info);
        medium.connections_ = readConnections(&m->c_connections);
        medium.bandwidths_ = std::move(*mediumBandwidths);
        medium.key_ = readKey(m->k_key);
        medium.attributes_ = readAttributes(&m->a_attributes);
        contents->media_.push_back(std::move(medium));
    }
    // oSIP reads some broken lines leniently (a missing s= line, garbage after t=) into values
    // it then refuses once printed; a body we cannot print readably is refused.
    if (!readSdp(contents->encode())) {
        return nullptr;
    }
    return contents;
}

std::string SdpContents::encode() const
{
    std::string out;
    SdpMedium::line(out, 'v', version_);
    SdpMedium::line(out, 'o',
                    origin_.username + " " + origin_.sessionId + " " + origin_.sessionVersion + " " + origin_.netType +
                        " " + origin_.addrType + " " + origin_.address);
    SdpMedium::line(out, 's', sessionName_);
    if (!information_.empty()) {
        SdpMedium::line(out, 'i', information_);
    }
    if (!uri_.empty()) {
        SdpMedium::line(out, 'u', uri_);
    }
    for (const std::string& email : emails_) {
        SdpMedium::line(out, 'e', email);
    }
    for (const std::string& phone : phones_) {
        SdpMedium::line(out, 'p', phone);
    }
    if (connection_) {
        SdpMedium::line(out, 'c', connection_->toString());
    }
    SdpMedium::lines(out, bandwidths_);
    for (const Time& time : times_) {
        SdpMedium::line(out, 't', time.start + " " + time.stop);
        for (const std::string& repeat : time.repeats) {
            SdpMedium::line(out, 'r', repeat);
        }
    }
    if (!zoneAdjustments_.empty()) {
        SdpMedium::line(out, 'z', zoneAdjustments_);
    }
    SdpMedium::lines(out, key_);
    SdpMedium::lines(out, attributes_);
    for (const SdpMedium& medium : media_) {
        medium.encode(out);
    }
    return out;
}

std::string SdpContents::connectionAddress() const
{
    return connection_ ? connection_->address : std::string();
}

void SdpContents::setConnectionAddress(const std::string& address)
{
    connection_ = SdpConnection::ipv4(address);
}

std::ostream& operator<<(std::ostream& out, const SdpContents& sdp)
{
    return out << sdp.encode();
}

} // namespace sipstack

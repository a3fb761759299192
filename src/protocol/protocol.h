// The words peers, phones, the desktop page and the command line say to each other: ports, the
// multicast group, request paths, header names and event names. Every server, client and test
// spells them from here; the JavaScript tests and benchmarks read this file itself
// (tests/lan/protocol.mjs), so each constant stays on one line of the form
// `inline constexpr <type> kName = <number or "text">;`.
//
// Only constants: no code, no includes beyond the standard library, so every layer may use it.
#pragma once

#include <cstdint>
#include <string_view>

namespace protocol {

// ---- Ports and the multicast group (IPv4) ----
// Every peer joins this group and announces itself and its shares to it.
inline constexpr std::string_view kMulticastGroup = "224.0.0.254";
inline constexpr uint16_t kMulticastPort = 35285;
// The peer API: host sync, file requests, the host list, uploads.
inline constexpr uint16_t kApiPort = 35286;
// The phone page (opened by QR code); it calls the API port.
inline constexpr uint16_t kPagePort = 35287;

// ---- Peer API paths (port kApiPort) ----
// POST: a peer's own host record in, this host's record out.
inline constexpr std::string_view kPathSync = "/share/sync";
// HEAD and POST with ?shareId=<id>: the size and modification time, or the bytes of a share.
inline constexpr std::string_view kPathRequestFile = "/share/requestFile";
// POST: every known host with its shares.
inline constexpr std::string_view kPathHost = "/host";
// POST multipart: a file into this host's share folder.
inline constexpr std::string_view kPathUpload = "/upload";
// The query parameter (and JSON body field) naming the share of kPathRequestFile.
inline constexpr std::string_view kParamShareId = "shareId";

// ---- Phone page (port kPagePort) ----
// The page's route a phone opens (after the host part of the link), and the query parameters
// that carry the signing values the page sends back with every request it makes.
inline constexpr std::string_view kPhonePageRoute = "/#/mobileShare";
inline constexpr std::string_view kParamPhoneSign = "sign";
inline constexpr std::string_view kParamPhoneTime = "time";

// ---- Desktop bridge paths (loopback only) ----
// Everything under this prefix needs the token; the rest is the page's public files.
inline constexpr std::string_view kBridgePrefix = "/bridge/";
// POST <prefix><Command> with a JSON array of arguments.
inline constexpr std::string_view kPathBridgeCall = "/bridge/call/";
// GET: the server-sent event stream.
inline constexpr std::string_view kPathBridgeEvents = "/bridge/events";
// POST <prefix><id>: the page's answer to a file dialog it was asked to show.
inline constexpr std::string_view kPathBridgeDialog = "/bridge/dialog/";
// POST: a folder listing for the page's own file picker.
inline constexpr std::string_view kPathBridgeFsList = "/bridge/fs/list";
// POST: a multipart form ("lastModified", "file") stored in the share folder and shared.
inline constexpr std::string_view kPathBridgeUpload = "/bridge/upload";
// The query parameter that carries the token where no header can (an EventSource).
inline constexpr std::string_view kParamToken = "token";

// ---- Header names ----
// Request signing: "sign" = lower-case hex MD5 of the "kivra-client-time" text (decimal Unix
// seconds) followed by the signing key; the phone page adds "kivra-client: h5".
inline constexpr std::string_view kHeaderSign = "sign";
inline constexpr std::string_view kHeaderClientTime = "kivra-client-time";
inline constexpr std::string_view kHeaderClient = "kivra-client";
inline constexpr std::string_view kPhoneClient = "h5";
// The bridge's per-run token.
inline constexpr std::string_view kHeaderToken = "X-Velmo-Token";
// A served file's modification time, in the text of common/mod_time.h
// ("2025-03-28 17:28:37.1234567 +0800 CST": local time, zone offset and abbreviation), not the
// HTTP date format; the downloading peer compares it with its local copy's note.
inline constexpr std::string_view kHeaderLastModified = "Last-Modified";

// ---- Event names (the desktop page's event stream) ----
inline constexpr std::string_view kEventHostJoinGroup = "HostJoinGroup";
inline constexpr std::string_view kEventHostLeaveGroup = "HostLeaveGroup";
inline constexpr std::string_view kEventFindHost = "FindHost";
inline constexpr std::string_view kEventEditHostName = "EditHostName";
inline constexpr std::string_view kEventNewShare = "NewShare";
inline constexpr std::string_view kEventNewShareCount = "NewShareCount";
inline constexpr std::string_view kEventDelShare = "DelShare";
inline constexpr std::string_view kEventLocalShareCount = "LocalShareCount";
inline constexpr std::string_view kEventDownloadTask = "DownLoadTaskEvent";
// A file a phone or a peer uploaded has been stored; the payload is its history record.
inline constexpr std::string_view kEventUploadReceived = "UploadReceived";
// The addresses this host announces on changed (an adapter came or went); the payload lists
// them as {"adapter", "ip"}, and the page fetches fresh phone links for them.
inline constexpr std::string_view kEventLanAddresses = "LanAddresses";
// A file dialog the page shows itself (browser mode).
inline constexpr std::string_view kEventDialog = "velmo:dialog";

}  // namespace protocol

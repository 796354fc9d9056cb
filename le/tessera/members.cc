/*
 * Finds a bundle's four teeth members and loads them, then parses the bank sidecar together with
 * the manifest into TesseraAttachInputs. tesseraCarriage resolves member names, letting the
 * manifest's tessera block override the defaults, and records which slots are missing.
 * requireTesseraMembers turns any gap into one exception. loadFrom reads the files, and
 * readTesseraTexts validates format, geometry, donor counts, the track_order permutation and the
 * pixel format. reorderTrackToDonor later uses the parsed permutation to scatter bands from track
 * order into donor order.
 */
#include "le/tessera/members.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "le/bundle/manifest.h"
#include "le/bundle/manifest_keys.h"
#include "le/bundle/paths.h"
#include "le/bundle/resolve.h"
#include "le/tessera/head_weights.h"
#include "le/tessera/json.h"

namespace le {

using tessera::GeometryStamp;
using tessera::json::JVal;
using tessera::json::optStr;
using tessera::json::parseJson;
using tessera::json::reqNum;

namespace {

constexpr int kSlots = TesseraSlots::kCount;
// These slot indices follow the key order in tesseraSlotKeys, where 0 is bank_track.
constexpr int kSidecar = 1;
constexpr int kWeights = 2;
constexpr int kConfig = 3;
// The donor ceiling enforced by readTesseraTexts.
constexpr int kMaxDonors = 1024;

[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

std::string manifestPath(const std::string& dir) {
  // manifest.json is preferred over meta.json. If neither can be opened, the result is "".
  for (const char* name : {"manifest.json", "meta.json"}) {
    const std::string p = bundleMember(dir, name);
    if (canOpen(p)) return p;
  }
  return "";
}

// The whole file, exactly its size (a directory or a device is refused as
// unopenable, never read until EOF).
std::string slurpText(const std::string& path) {
  // Only std::runtime_error is re-prefixed with "teeth: ". Any other exception passes through
  // unchanged.
  try {
    return readFile(path);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("teeth: ") + e.what());
  }
}

// A member name from the manifest stays inside the bundle directory.
bool insideBundle(const std::string& name) {
  // Empty names, absolute names and names with an embedded NUL are refused. After that, every
  // '/'-separated component is tested, including an empty trailing one. "a/../b" and "a/.." are
  // refused, while "a/..b" and "a//b" pass.
  if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

const JVal* objectMember(const JVal& v, std::string_view key) {
  const JVal* m = v.find(key);
  // The result is null both when the key is absent and when its value is not an object, so callers
  // test one pointer.
  return m && m->isObject() ? m : nullptr;
}

GeometryStamp readStamp(const JVal& g, const std::string& what) {
  GeometryStamp s;
  // Fields are read in GeometryStamp::keys() order. Each must be a number, or reqNum throws,
  // naming `what`.
  for (int i = 0; i < GeometryStamp::kFields; ++i) s.at(i) = toInt32(reqNum(g, GeometryStamp::keys()[i], what));
  return s;
}

// An element that must be a number; JVal keeps 0 in `num` for anything else,
// which would pass a string or null off as donor 0.
double number(const JVal& v, const std::string& S, const std::string& where) {
  if (!v.isNumber()) fail(S + " " + where + " is not a number");
  return v.num;
}

// Builds the "key[i]" text used in element error messages.
std::string at(const char* key, size_t i) { return std::string(key) + "[" + std::to_string(i) + "]"; }

}  // namespace

const std::array<const char*, TesseraSlots::kCount>& tesseraSlotKeys() {
  // The order of these keys is the slot order used throughout this file.
  static const std::array<const char*, kSlots> keys = {"bank_track", "bank_sidecar", "head_weights", "head_config"};
  return keys;
}

int tesseraSlotCount() { return kSlots; }

TesseraCarriage::TesseraCarriage() {
  for (int i = 0; i < kSlots; ++i) names[i] = TesseraSlots::names[i];
}

// A linear match over the slot keys; an unknown slot throws.
const std::string& TesseraCarriage::path(std::string_view slot) const {
  for (int i = 0; i < kSlots; ++i)
    if (slot == tesseraSlotKeys()[i]) return paths[i];
  fail("teeth: no such member slot '" + std::string(slot) + "'");
}

TesseraCarriage tesseraCarriage(const std::string& bundle) {
  TesseraCarriage c;
  // The carriage starts with the default member names from its constructor.
  c.dir = resolveBundlePath(bundle);
  if (c.dir.empty()) {
    // No bundle, nothing carried ("" + "/name" would look in the root).
    for (int i = 0; i < kSlots; ++i) c.missing.push_back(tesseraSlotKeys()[i]);
    return c;
  }
  const std::string mp = manifestPath(c.dir);
  if (!mp.empty()) {
    // Everything is taken from a fully parsed manifest or not at all.
    TesseraCarriage m = c;
    try {
      const std::string text = slurpText(mp);
      // An empty manifest file also leaves the defaults.
      if (!text.empty()) {
        const JVal doc = parseJson(text, mp);
        if (const JVal* t = objectMember(doc, "tessera")) {
          m.declared = true;
          if (const JVal* members = objectMember(*t, "members"))
            for (int i = 0; i < kSlots; ++i)
              if (const JVal* v = members->find(tesseraSlotKeys()[i]); v && v->isString() && !v->str.empty())
                m.names[i] = v->str;
          if (const JVal* planes = t->find("planes"); planes && planes->isArray())
            for (const JVal& p : planes->arr)
              if (p.isString()) m.planes.push_back(p.str);
        }
        c = std::move(m);
      }
    } catch (const std::runtime_error&) {
    }
  }
  for (int i = 0; i < kSlots; ++i) {
    // A name that would leave the bundle gets no path, so that slot is reported missing rather
    // than opened.
    if (insideBundle(c.names[i])) c.paths[i] = bundleMember(c.dir, c.names[i]);
    if (c.paths[i].empty() || !canOpen(c.paths[i])) c.missing.push_back(tesseraSlotKeys()[i]);
  }
  c.complete = c.missing.empty();
  return c;
}

TesseraCarriage tesseraCarriage(const Manifest& manifest) { return tesseraCarriage(manifest.dir); }

void requireTesseraMembers(const TesseraCarriage& c) {
  if (c.complete) return;
  std::string msg = "missing teeth member(s): ";
  for (size_t k = 0; k < c.missing.size(); ++k) {
    std::string name;
    for (int i = 0; i < kSlots; ++i)
      if (c.missing[k] == tesseraSlotKeys()[i]) name = c.names[i];
    // Each missing slot is listed with the file name it resolved to, for example "head_weights
    // (name)".
    msg += (k ? ", " : "") + c.missing[k] + " (" + name + ")";
  }
  msg += " — carries " + std::to_string(kSlots - static_cast<int>(c.missing.size())) + " of 4";
  if (c.declared) msg += " and declares a manifest.tessera block the members do not keep";
  msg +=
      ". ONE predicate (owner ruling 2026-09-06): all four members present = ARMED on every plane; any missing = "
      "REFUSED on every plane. The borrow is a SWITCH, not a gradient — there is no rendering mode that proceeds "
      "without them (lumarin-2 IS borrowed teeth). Re-stage the bundle with the bank builder.";
  // The exception carries the list of missing slot keys as well as the text.
  throw MissingTesseraMember(msg, c.missing);
}

namespace {

TesseraAttachInputs loadFrom(const TesseraCarriage& c) {
  requireTesseraMembers(c);
  // The manifest is looked up again here: tesseraCarriage tolerates its absence, but loading
  // cannot proceed without it.
  const std::string mp = manifestPath(c.dir);
  if (mp.empty())
    fail(c.dir +
         " carries no manifest.json or meta.json — the compose descriptor (unified.pi) the pass places its window "
         "by lives there, and placing a borrow window without it is guessing.");

  TesseraAttachInputs in;
  in.manifest_json = slurpText(mp);
  in.head_json = slurpText(c.paths[kConfig]);
  {
    // Refused before reading: the loader would refuse it anyway.
    struct stat st {};
    const std::string& path = c.paths[kWeights];
    // If stat fails, the size check is skipped and slurpText reports the file instead. An
    // oversized file is refused before its bytes are read into memory.
    if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > le::tessera::kHeadPtMaxBytes)
      fail(le::tessera::headPtTooLarge(path, static_cast<uint64_t>(st.st_size)));
    const std::string pt = slurpText(path);
    in.head_pt.assign(pt.begin(), pt.end());
  }
  const std::string sidecarText = slurpText(c.paths[kSidecar]);
  // Only the path of the bank track is kept; its bytes are not read here.
  in.bank_track_path = c.paths[0];
  readTesseraTexts(in, c.names[kSidecar], sidecarText, mp);
  return in;
}

}  // namespace

void readTesseraTexts(TesseraAttachInputs& in, const std::string& S, std::string_view sidecarText,
                      const std::string& manifestPath) {
  // Both texts are parsed before any content check, so a syntax error in either surfaces first,
  // labelled with that file.
  const JVal side = parseJson(sidecarText, S);
  const JVal man = parseJson(in.manifest_json, manifestPath);

  const std::string format = optStr(side, "format", "");
  if (format != "tessera_bank.v1")
    fail(S + " declares format '" + format +
         "', not 'tessera_bank.v1' — this reader does not know that generation and will not guess at its keys.");

  const JVal* geometry = objectMember(side, "geometry");
  if (!geometry) fail(S + " carries no `geometry` stamp");
  in.stamp = readStamp(*geometry, S + ".geometry");

  const JVal* T = objectMember(man, "tessera");
  // The manifest's geometry stamp is optional. When present, it must equal the sidecar's field for
  // field.
  if (const JVal* mg = T ? objectMember(*T, "geometry") : nullptr) {
    const GeometryStamp ms = readStamp(*mg, "manifest.tessera.geometry");
    if (!(ms == in.stamp))
      fail("teeth geometry DISAGREES between the manifest and the bank sidecar — manifest " + ms.text() + " vs " + S +
           " " + in.stamp.text() +
           "; refusing to place a window on a rectangle the two halves of the bundle do not agree on.");
  }

  const int64_t bw = in.stamp.bandW(), bh = in.stamp.bandH();
  if (bw < 1 || bh < 1)
    fail("teeth stamp yields a non-positive stored patch (" + std::to_string(bw) + "x" + std::to_string(bh) + ")");
  constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();
  if (bw > kIntMax || bh > kIntMax)
    fail("teeth stamp yields a stored patch too large to address (" + std::to_string(bw) + "x" + std::to_string(bh) +
         ")");
  in.band_w = static_cast<int32_t>(bw);
  in.band_h = static_cast<int32_t>(bh);

  // The count is read before any array is checked, because every array length below is compared
  // against it.
  const int32_t n = toInt32(reqNum(side, "n_donors", S));
  if (n < 1) fail(S + " says n_donors=" + std::to_string(n));
  if (n > kMaxDonors)
    fail(S + " carries n_donors=" + std::to_string(n) +
         ", over the owner's cap of 1024 (ruling 2026-08-28). This reader REFUSES rather than capping: the selector "
         "is the bank's BUILD-time cap selector, and a second one here would change which donors reach the mouth "
         "while every count-based check stayed green. Rebuild the bank.");
  // n <= 1024 and both sides below 2^31: the bank size needs at most 2^74,
  // so the check runs in 128 bits.
  if (static_cast<unsigned __int128>(n) * static_cast<uint64_t>(bw) * static_cast<uint64_t>(bh) * 3 >
      static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()))
    fail("teeth stamp yields a bank of " + std::to_string(n) + " bands of " + std::to_string(bw) + "x" +
         std::to_string(bh) + " pixels, too large to address");
  in.n_donors = n;

  const JVal* order = side.find("track_order");
  const JVal* cent = side.find("cent");
  const JVal* aperture = side.find("aperture");
  const JVal* canon = side.find("c_canon");
  // All four keys must be present as arrays before any of their lengths is compared.
  if (!order || !order->isArray() || !cent || !cent->isArray() || !aperture || !aperture->isArray() || !canon ||
      !canon->isArray())
    fail(S + " lacks one of track_order/cent/aperture/c_canon as an array");
  const size_t un = static_cast<size_t>(n);
  if (order->arr.size() != un || cent->arr.size() != un || aperture->arr.size() != un)
    fail(S + " says n_donors=" + std::to_string(n) + " but carries track_order=" + std::to_string(order->arr.size()) +
         ", cent=" + std::to_string(cent->arr.size()) + ", aperture=" + std::to_string(aperture->arr.size()) +
         " — a count mismatch silently mis-orders the donors.");
  if (canon->arr.size() != 2) fail(S + " c_canon is not a pair");

  // With exactly n values, each in [0, n) and none repeated, track_order is a permutation. [2, 0,
  // 1] passes, while [0, 0, 1] is refused at index 1.
  std::vector<bool> seen(un, false);
  in.track_order.resize(un);
  for (size_t i = 0; i < un; ++i) {
    const int32_t v = toInt32(number(order->arr[i], S, at("track_order", i)));
    if (v < 0 || v >= n)
      fail(S + " track_order[" + std::to_string(i) + "]=" + std::to_string(v) + " is outside [0," +
           std::to_string(n) + ")");
    if (seen[v])
      fail(S + " track_order is not a permutation (reference " + std::to_string(v) +
           " appears twice) — the inverse permutation would leave a reference slot never written and the pass would "
           "blend uninitialised memory into a real mouth.");
    seen[v] = true;
    in.track_order[i] = v;
  }
  // Centroids are stored flat, x at 2i and y at 2i + 1.
  in.cent.resize(2 * un);
  for (size_t i = 0; i < un; ++i) {
    const JVal& p = cent->arr[i];
    if (!p.isArray() || p.arr.size() != 2) fail(S + " cent[" + std::to_string(i) + "] is not an (x,y) pair");
    in.cent[2 * i] = number(p.arr[0], S, at("cent", i) + "[0]");
    in.cent[2 * i + 1] = number(p.arr[1], S, at("cent", i) + "[1]");
  }
  in.aperture.resize(un);
  for (size_t i = 0; i < un; ++i) in.aperture[i] = number(aperture->arr[i], S, at("aperture", i));
  in.c_canon = {number(canon->arr[0], S, "c_canon[0]"), number(canon->arr[1], S, "c_canon[1]")};

  // When there is no tessera block or no codec object, lookups go to an empty null value, so
  // optStr returns its fallback.
  const JVal none;
  const JVal& t = T ? *T : none;
  const JVal* codecObj = objectMember(side, "codec");
  const JVal& C = codecObj ? *codecObj : none;
  in.bank_container = optStr(t, "bank_container", "mp4");
  in.bank_packing = optStr(t, "bank_packing", "rgb24_frames");
  // A value in the manifest's tessera block wins, then the sidecar's codec object, then the
  // fallback. A missing pixel format ends in the refusal below.
  in.bank_codec = optStr(t, "bank_codec", optStr(C, "codec", ""));
  in.bank_pix_fmt = optStr(t, "bank_pix_fmt", optStr(C, "pix_fmt", ""));
  if (in.bank_pix_fmt.empty())
    fail(S + ": neither manifest.tessera.bank_pix_fmt nor " + S +
         ".codec.pix_fmt states the reference track's pixel format. A decoder handed no format negotiates one, and "
         "the one it settles on is 4:2:0 — lossy chroma on reference pixels IS the borrow degrading. Refusing rather "
         "than letting it guess.");
}

TesseraAttachInputs loadTesseraMembers(const std::string& bundle) { return loadFrom(tesseraCarriage(bundle)); }

TesseraAttachInputs loadTesseraMembers(const Manifest& manifest) { return loadFrom(tesseraCarriage(manifest)); }

void reorderTrackToDonor(const TesseraAttachInputs& in, const uint8_t* track, uint8_t* out) {
  if (!track || !out) fail("teeth: null band buffer");
  // The same shape and permutation checks run again here, because this function takes any
  // TesseraAttachInputs, not only one from readTesseraTexts.
  if (in.n_donors < 0 || in.track_order.size() != static_cast<size_t>(in.n_donors))
    fail("teeth: track_order does not match n_donors");
  if (in.band_w < 1 || in.band_h < 1) fail("teeth: zero reference stride");
  const uint64_t stride = in.bandStride();
  const uint64_t total = in.bandBytes();
  // The record may have been filled by hand: an order that is not a
  // permutation would write outside `out` or leave bands of it unwritten.
  std::vector<bool> seen(in.track_order.size(), false);
  for (size_t i = 0; i < in.track_order.size(); ++i) {
    const int32_t v = in.track_order[i];
    if (v < 0 || v >= in.n_donors || seen[v]) fail("teeth: track_order is not a permutation of n_donors");
    seen[v] = true;
  }
  const uintptr_t t = reinterpret_cast<uintptr_t>(track), o = reinterpret_cast<uintptr_t>(out);
  // The two byte ranges, each starting at its buffer and running `total` bytes, may not intersect.
  if (t < o + total && o < t + total) fail("teeth: band buffers overlap");
  // Band i of the track is copied to band track_order[i] of `out`. With [2, 0, 1], track band 0
  // lands in out band 2, band 1 in band 0, and band 2 in band 1.
  for (size_t i = 0; i < in.track_order.size(); ++i)
    std::memcpy(out + static_cast<uint64_t>(in.track_order[i]) * stride, track + i * stride, stride);
}

}  // namespace le

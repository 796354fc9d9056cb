// le_tessera_* member calls: the carriage and members handles over the
// loaders of members.h. Failures are reported into the caller's buffer.
#include <array>
#include <new>
#include <stdexcept>
#include <string>

#include "le/base/export.h"
#include "le/le.h"
#include "le/tessera/errbuf.h"
#include "le/tessera/members.h"

// Opaque handle over a carriage; C callers only ever hold the pointer.
struct le_tessera_carriage {
  le::TesseraCarriage c;
};

// Besides the record, it keeps the stamp flattened once at open, so le_tessera_members_stamp can
// return a pointer that stays valid until close.
struct le_tessera_members {
  le::TesseraAttachInputs in;
  std::array<int32_t, le::tessera::GeometryStamp::kFields> stamp{};
};

using le::tessera::copyError;

extern "C" {

LE_EXPORT int le_tessera_slot_count(void) { return le::tesseraSlotCount(); }

// An out-of-range index returns null instead of throwing across the C boundary.
LE_EXPORT const char* le_tessera_slot_key(int i) {
  return i >= 0 && i < le::tesseraSlotCount() ? le::tesseraSlotKeys()[i] : nullptr;
}

LE_EXPORT le_tessera_carriage* le_tessera_carriage_open(const char* bundle_dir) {
  if (!bundle_dir) return nullptr;
  try {
    // A failed allocation here reaches the outer catch and returns null.
    auto* h = new le_tessera_carriage;
    try {
      // An error other than bad_alloc still yields a handle, holding the default carriage:
      // complete and declared read 0 and no path is resolved.
      h->c = le::tesseraCarriage(bundle_dir);
    } catch (const std::bad_alloc&) {
      delete h;
      return nullptr;
    } catch (...) {
      h->c = le::TesseraCarriage();
    }
    return h;
  } catch (...) {
    return nullptr;
  }
}

LE_EXPORT void le_tessera_carriage_close(le_tessera_carriage* c) { delete c; }

LE_EXPORT int le_tessera_carriage_complete(const le_tessera_carriage* c) { return c && c->c.complete ? 1 : 0; }

LE_EXPORT int le_tessera_carriage_declared(const le_tessera_carriage* c) { return c && c->c.declared ? 1 : 0; }

// The string lives in the handle's scratch and stays valid until the next path call on this handle
// or its close; an unknown slot gives an empty string.
LE_EXPORT const char* le_tessera_carriage_path(le_tessera_carriage* c, const char* slot) {
  if (!c || !slot) return "";
  try {
    c->c.scratch = c->c.path(slot);
  } catch (...) {
    c->c.scratch.clear();
  }
  return c->c.scratch.c_str();
}

LE_EXPORT int le_tessera_carriage_missing_count(const le_tessera_carriage* c) {
  return c ? static_cast<int>(c->c.missing.size()) : 0;
}

// The index runs from 0 to missing_count - 1, in slot order; anything else returns null.
LE_EXPORT const char* le_tessera_carriage_missing(const le_tessera_carriage* c, int i) {
  if (!c || i < 0 || static_cast<size_t>(i) >= c->c.missing.size()) return nullptr;
  return c->c.missing[i].c_str();
}

LE_EXPORT le_tessera_members* le_tessera_members_open(const char* bundle_dir, char* err, int err_len) {
  // Cleared first, so a successful open leaves an empty message.
  copyError(err, err_len, "");
  if (!bundle_dir) {
    copyError(err, err_len, "le_tessera_members_open: null bundle_dir");
    return nullptr;
  }
  try {
    // loadTesseraMembers returns a full record or throws, so a handle never holds a partial one.
    auto* m = new le_tessera_members{le::loadTesseraMembers(bundle_dir), {}};
    m->stamp = m->in.stamp.array();
    return m;
  } catch (const std::bad_alloc&) {
    copyError(err, err_len, "le_tessera_members_open: out of memory");
  } catch (const std::exception& e) {
    copyError(err, err_len, e.what());
  } catch (...) {
    copyError(err, err_len, "le_tessera_members_open: unknown failure");
  }
  return nullptr;
}

LE_EXPORT void le_tessera_members_close(le_tessera_members* m) { delete m; }

// Returns 0 on success and 1 on failure; out must hold band_bytes bytes.
LE_EXPORT int le_tessera_members_reorder(const le_tessera_members* m, const uint8_t* track, uint8_t* out, char* err,
                                         int err_len) {
  copyError(err, err_len, "");
  if (!m || !track || !out) {
    copyError(err, err_len, "le_tessera_members_reorder: null argument");
    return 1;
  }
  try {
    le::reorderTrackToDonor(m->in, track, out);
    return 0;
  } catch (const std::exception& e) {
    copyError(err, err_len, e.what());
  } catch (...) {
    copyError(err, err_len, "le_tessera_members_reorder: unknown failure");
  }
  return 1;
}

LE_EXPORT int le_tessera_members_n_donors(const le_tessera_members* m) { return m ? m->in.n_donors : 0; }

// 2 * n_donors doubles (x, y per donor), owned by the handle.
LE_EXPORT const double* le_tessera_members_cent(const le_tessera_members* m) {
  return m && !m->in.cent.empty() ? m->in.cent.data() : nullptr;
}

LE_EXPORT const double* le_tessera_members_c_canon(const le_tessera_members* m) {
  // Always two doubles for a non-null handle.
  return m ? m->in.c_canon.data() : nullptr;
}

LE_EXPORT const double* le_tessera_members_aperture(const le_tessera_members* m) {
  return m && !m->in.aperture.empty() ? m->in.aperture.data() : nullptr;
}

// Twelve int32 in GeometryStamp::keys() order.
LE_EXPORT const int32_t* le_tessera_members_stamp(const le_tessera_members* m) {
  return m ? m->stamp.data() : nullptr;
}

LE_EXPORT const uint8_t* le_tessera_members_head_pt(const le_tessera_members* m) {
  return m && !m->in.head_pt.empty() ? m->in.head_pt.data() : nullptr;
}

// The loader refuses weights over 4 GiB, so the length always fits.
LE_EXPORT uint32_t le_tessera_members_head_pt_len(const le_tessera_members* m) {
  return m ? static_cast<uint32_t>(m->in.head_pt.size()) : 0;
}

// The text getters return an empty string for a null handle; otherwise the pointer lives until
// close.
LE_EXPORT const char* le_tessera_members_head_json(const le_tessera_members* m) {
  return m ? m->in.head_json.c_str() : "";
}

LE_EXPORT const char* le_tessera_members_manifest_json(const le_tessera_members* m) {
  return m ? m->in.manifest_json.c_str() : "";
}

LE_EXPORT const char* le_tessera_members_bank_track_path(const le_tessera_members* m) {
  return m ? m->in.bank_track_path.c_str() : "";
}

LE_EXPORT const char* le_tessera_members_bank_container(const le_tessera_members* m) {
  return m ? m->in.bank_container.c_str() : "";
}

LE_EXPORT const char* le_tessera_members_bank_codec(const le_tessera_members* m) {
  return m ? m->in.bank_codec.c_str() : "";
}

LE_EXPORT const char* le_tessera_members_bank_pix_fmt(const le_tessera_members* m) {
  return m ? m->in.bank_pix_fmt.c_str() : "";
}

LE_EXPORT const char* le_tessera_members_bank_packing(const le_tessera_members* m) {
  return m ? m->in.bank_packing.c_str() : "";
}

LE_EXPORT int le_tessera_members_band_w(const le_tessera_members* m) { return m ? m->in.band_w : 0; }

LE_EXPORT int le_tessera_members_band_h(const le_tessera_members* m) { return m ? m->in.band_h : 0; }

// n_donors * band_w * band_h * 3; for example 64 donors of 98x48 give 903168 bytes.
LE_EXPORT uint64_t le_tessera_members_band_bytes(const le_tessera_members* m) {
  return m ? m->in.bandBytes() : 0;
}

}  // extern "C"

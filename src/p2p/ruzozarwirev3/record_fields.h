// Internal: the records' tables for the wire codec; the template records' tables are here, the
// others in records.cc.
#pragma once

#include "p2p/ruzozarwirev3/record_json.h"

namespace kiv::p2p::ruzozarwirev3 {

template <class T>
const json::Table<Signed<T>>& Signed<T>::JsonTable() {
  static const json::Table<Signed> table{{
      json::Required("value", &Signed::Value),
      json::Required("kid", &Signed::Kid),
      json::Required("sigBase64", &Signed::SigBase64),
  }};
  return table;
}

}  // namespace kiv::p2p::ruzozarwirev3

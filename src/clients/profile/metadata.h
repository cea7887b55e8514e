// The metadata view and edit of profiles and templates: the members every branch shares, read
// out of whichever branch is set and written back into that same branch.
//
// A read never aliases the profile; an edit changes nothing unless it succeeds completely, and
// then overwrites every metadata member of the branch and nothing else (settings, credential,
// "credential_source" and "repair_required" stay). Every refusal of the operations themselves
// is ErrProfileMetadataUnavailable.
#pragma once

#include <functional>

#include "base/error/error.h"
#include "clients/profile/metadata_records.h"
#include "clients/profile/sync.h"

namespace kiv::clients::profile {

const Error& ErrProfileMetadataUnavailable();  // "PROFILE_METADATA_UNAVAILABLE"

template <class M>
using MetadataEdit = std::function<Status(M& metadata)>;

Result<ConnectionProfileMetadata> ConnectionProfileMetadataOf(const ConnectionProfile* profile);
Status EditConnectionProfileMetadata(ConnectionProfile* profile,
                                     const MetadataEdit<ConnectionProfileMetadata>& edit);
Result<SafeConnectionProfileMetadata> SafeConnectionProfileMetadataOf(
    const SafeConnectionProfile* profile);
Status EditSafeConnectionProfileMetadata(SyncConnectionProfile* profile,
                                         const MetadataEdit<SafeConnectionProfileMetadata>& edit);
Result<TemplateMetadata> TemplateMetadataOf(const Template* tmpl);
Result<SafeTemplateMetadata> SafeTemplateMetadataOf(const SafeTemplate* tmpl);
Status EditSafeTemplateMetadata(SyncTemplate* tmpl, const MetadataEdit<SafeTemplateMetadata>& edit);

}  // namespace kiv::clients::profile

// The options explained (CVIO_ExplainOptions): a named options file read by the library's own
// options code for one probe instance, each entry of the instance's section handed to the caller
// with its fate, then the values of the record that came of it. CVIO_ExplainOptionsEach: the
// same for every instance in turn, from one reading of the file.
#include "opts/options_explained.h"

#include <cstdio>

#include "base/failure.h"
#include "corvidu_io.h"
#include "opts/option_sections.h"
#include "opts/qvcorvidu_opts.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kLastInstance = 15;
constexpr size_t kValuesSize = 4096;  // the values text of one record

struct Explainer {
    CVIO_OptionFn fn;
    void* context;
};

int32_t fate_of(EntryOutcome outcome) {
    switch (outcome) {
        case EntryOutcome::kApplied:
            return CVIO_FATE_APPLIED;
        case EntryOutcome::kUnknownKeyword:
            return CVIO_FATE_UNKNOWN_KEYWORD;
        case EntryOutcome::kBlankInKeyword:
            return CVIO_FATE_BLANK_IN_KEYWORD;
        case EntryOutcome::kOutOfRange:
            return CVIO_FATE_OUT_OF_RANGE;
        case EntryOutcome::kSerialNotS:
            return CVIO_FATE_SERIAL_NOT_S;
        case EntryOutcome::kNoEquals:
            return CVIO_FATE_NO_EQUALS;
    }
    return CVIO_FATE_UNKNOWN_KEYWORD;
}

void tell_entry(const OptionEntry& entry, EntryOutcome outcome, void* context) {
    const Explainer* explainer = static_cast<const Explainer*>(context);
    if (explainer->fn == nullptr) return;
    const CVIO_OptionEntry told = {entry.key, entry.value, entry.number, fate_of(outcome)};
    explainer->fn(explainer->context, &told);
}

// True when `path` (UTF-8) opens for reading as the platform opens a caller's file (a regular
// file).
bool file_opens(const char* path) {
    plat::OpenFault fault = plat::OpenFault::None;
    FILE* file = plat::file_open(path, "rb", plat::PathCode::Utf8, &fault);
    if (file == nullptr) {
        failure_file_open(path, fault);
        return false;
    }
    std::fclose(file);
    return true;
}

}  // namespace

int32_t explain_options(const char* path, uint32_t instance, CVIO_OptionFn fn, void* context,
                        char* values, uint32_t values_size) {
    if (path == nullptr || values == nullptr || values_size == 0 || instance > kLastInstance) {
        return DTC_ERR_REFUSED;
    }
    values[0] = '\0';
    if (!file_opens(path)) return -1;
    // Defaults first, then exactly the load step of a probe instance, from this file alone.
    qvcorvidu_opts record(static_cast<int32_t>(instance), OptionDefaultsOnly{});
    Explainer explainer = {fn, context};
    if (load_options_from(&record, path, tell_entry, &explainer) != 0) return -1;
    write_option_values(record, values, values_size);
    return 0;
}

int32_t explain_options_each(const char* path, CVIO_OptionFn fn, CVIO_OptionValuesFn done,
                             void* context, uint32_t* cut_at) {
    if (path == nullptr) return DTC_ERR_REFUSED;
    if (cut_at != nullptr) *cut_at = 0;
    if (!file_opens(path)) return -1;
    OptionsFile* file = nullptr;
    if (open_options_path(path, &file) != 0) {
        failure_other("the options file could not be read");
        return -1;
    }
    char* values = static_cast<char*>(plat::mem_alloc(kValuesSize));
    if (values == nullptr) {
        close_options_file(file);
        failure_no_memory("the options values text");
        return -1;
    }
    Explainer explainer = {fn, context};
    for (uint32_t instance = 0; instance <= kLastInstance; ++instance) {
        qvcorvidu_opts record(static_cast<int32_t>(instance), OptionDefaultsOnly{});
        apply_options_file(&record, file, tell_entry, &explainer);
        write_option_values(record, values, kValuesSize);
        if (done != nullptr) done(context, instance, values);
    }
    if (cut_at != nullptr) *cut_at = file->cut_at;
    plat::mem_free(values);
    close_options_file(file);
    return 0;
}

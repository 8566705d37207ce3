/*
 * Maps command words to the functions that run them. The table is built on the first call and then
 * shared by reference for the rest of the run, so pointers to its entries stay valid. dispatch.cpp
 * searches it for word 1 and calls the handler it finds with the whole word list.
 */
#include "cli/cmd_archive.h"
#include "cli/cmd_build_recovery.h"
#include "cli/cmd_doctor.h"
#include "cli/cmd_drive_health.h"
#include "cli/cmd_examine.h"
#include "cli/cmd_export.h"
#include "cli/cmd_extract.h"
#include "cli/cmd_file_index.h"
#include "cli/cmd_image_catalog.h"
#include "cli/cmd_image_files.h"
#include "cli/cmd_info.h"
#include "cli/cmd_list_drives.h"
#include "cli/cmd_mount.h"
#include "cli/cmd_repair.h"
#include "cli/cmd_resume.h"
#include "cli/cmd_scheduled_health.h"
#include "cli/cmd_sign.h"
#include "cli/cmd_verify.h"
#include "cli/command.h"
#include "cli/update_commands.h"

namespace tvn {

// One line per command word; a word is listed only once its handler is built.
const std::vector<CommandEntry>& commandTable() {
    // The first entry with an equal word wins, so a repeated word would never be reached. The
    // hidden worker words are not here because cliMain answers them before the dispatcher runs.
    // Whether a command needs root is kept apart, in commandNeedsElevation.
    static const std::vector<CommandEntry> table{
        {"list-drives", cmdListDrives},
        {"doctor", cmdDoctor},
        {"archive", cmdArchive},
        {"resume", cmdResume},
        {"info", cmdInfo},
        {"report", cmdReport},
        {"export-bag", cmdExportBag},
        {"inspect", cmdInspect},
        {"health", cmdHealth},
        {"repair", cmdRepair},
        {"repair-set", cmdRepairSet},
        {"verify", cmdVerify},
        {"extract", cmdExtract},
        {"mount", cmdMount},
        {"unmount", cmdUnmount},
        {"browse", [](const Words& words) { return cmdImageFiles(words, false); }},
        {"extract-files", [](const Words& words) { return cmdImageFiles(words, true); }},
        {"catalog-files", cmdCatalogFiles},
        {"index-image", cmdIndexImage},
        {"index-files", cmdIndexFiles},
        {"list-files", cmdListFiles},
        {"search", cmdSearch},
        {"scheduled-health", cmdScheduledHealth},
        {"build-recovery", cmdBuildRecovery},
        {"drive-health", cmdDriveHealth},
        {"sign", cmdSign},
        {"signature", cmdSignature},
        {"check-updates", cmdCheckUpdates},
        {"settings", cmdSettings},
    };
    return table;
}

}  // namespace tvn

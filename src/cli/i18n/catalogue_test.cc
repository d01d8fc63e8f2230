// Checks the six built-in catalogues against each other and against the key
// list the client's commands look up.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/i18n/i18n.h"

namespace morvane::cli::i18n {
namespace {

// One block of the catalogue files: the keys expected between one heading comment and the next.
struct Section {
  // Shown in failure messages only; it is not compared with the heading text in the catalogue.
  const char* name;
  // Order inside a section is free, since the tests compare the keys as sets.
  std::vector<std::string> keys;
};

// The expected keys, built on the first call and shared by reference afterwards. The order of the
// sections matters: section i is compared with the i-th group of keys in every catalogue. A new
// key therefore has to be added here and, under the same section, in each language, or the
// grouping test fails.
const std::vector<Section>& sections() {
  static const std::vector<Section> list = {
    {"Shared",
     {
        "confirm_word", "cancelled", "api_error", "daemon_not_responding", "api_token_refused",
        "api_token_missing", "identity_source_unknown", "command_unknown", "command_extra_args",
     }},
    {"Init",
     {
        "init_data_exists", "init_will_erase", "init_erase_peers", "init_erase_manifest",
        "init_erase_chunks", "init_erase_identity", "init_confirm_prompt",
        "init_daemon_stopped", "init_data_erased", "init_starting", "init_passphrase",
        "init_passphrase_confirm", "init_passphrase_mismatch", "init_quota_prompt",
        "init_mount_prompt", "init_mount_not_empty", "init_mount_taken", "init_mount_chosen", "init_success", "init_start_hint",
        "init_delete_error", "init_delete_chunks", "init_warn_remote_shards",
        "init_warn_data_loss", "init_backup_created", "init_backup_hint", "init_backup_failed",
        "init_backup_reminder_title", "init_backup_reminder_key",
        "init_backup_reminder_manifest", "init_backup_reminder_hint", "init_backup_box_title",
        "init_backup_box_string_desc", "init_backup_box_restore_title",
        "init_backup_box_step1_string", "init_backup_box_step2", "init_backup_box_step3",
        "init_backup_box_step4", "init_restore_from_backup", "init_restore_from_string",
        "init_peer_requires_backup", "init_save_id_hint", "init_already_initialized",
     }},
    {"Recover",
     {
        "recover_no_backup", "recover_manifest_not_found", "recover_backup_dir",
        "recover_files_found", "recover_daemon_stopped", "recover_other_node_running", "recover_restored",
        "recover_identity_not_found", "recover_identity_restored", "recover_peers_restored",
        "recover_fetching_manifest", "recover_fetch_progress", "recover_snapshot_age",
        "recover_snapshot_age_unknown", "recover_peer_unreachable", "recover_peer_unknown_id",
        "recover_decrypt_failed", "recover_peer_required", "recover_no_peer_id",
        "recover_locating", "recover_locate_failed", "recover_peer_holds", "recover_peer_not_heard",
        "recover_not_rebuildable", "recover_more_files", "recover_peer_too_old", "recover_rebuildable",
        "recover_unconfirmed", "recover_newer_copy",
        "recover_no_argon2_salt", "recover_invalid_identity_string", "recover_hint",
        "help_cmd_recover", "help_recover_input", "help_recover_identity_string",
        "help_recover_peer", "help_recover_api_port", "recover_warn_data_exists",
        "recover_warn_remote_shards", "recover_will_replace", "recover_unattended", "recover_confirm_prompt",
        "recover_hot_restoring", "recover_hot_ok", "help_init_identity_backup",
        "help_init_identity_string", "help_init_peer",
     }},
    {"Start",
     {
        "start_starting", "start_p2p", "start_api", "start_pid", "start_ready",
        "start_mount_hint", "start_mount_warning", "start_mounted", "start_waiting",
        "start_timeout", "start_no_mountpoint", "start_mount_exit", "start_mount_err",
        "start_exited", "start_already_running", "start_already_answering",
        "start_already_mounted", "start_unlocks_itself", "log_tail",
     }},
    {"Status",
     {
        "status_peer_id", "status_peers", "status_quota", "status_uptime", "status_mount",
        "status_mounted", "status_not_mounted", "status_key", "status_key_loaded",
        "status_key_missing", "status_key_until_stored", "status_staging", "status_staging_blocked", "status_pending_removals", "status_own", "status_space", "status_p2p", "status_api",
        "status_disk_full",
        "status_manifest", "age_seconds", "age_minutes", "age_hours", "age_days", "manifest_reach_empty",
        "manifest_reach_none", "manifest_reach_all", "manifest_reach_some", "manifest_waits",
        "manifest_wait_change", "manifest_wait_held", "manifest_wait_queued", "status_manifest_miss",
        "status_manifest_no_room",
        "status_newer_copy", "status_set_aside",
     }},
    {"Files",
     {
        "file_deleted", "file_delete_failed", "file_uploading", "file_upload_done",
        "file_uploaded", "file_upload_failed", "file_not_found", "file_downloading",
        "file_download_done", "file_downloaded", "file_download_failed", "ls_empty",
        "file_is_directory", "file_dest_missing", "file_not_stored", "file_rm_is_folder",
        "file_machine_loss", "file_rm_no_path", "file_bad_path", "file_pull_no_path", "file_dest_empty",
        "file_not_regular",
     }},
    {"Peers",
     {
        "peers_none", "peers_hdr_status", "peers_hdr_peer_id", "peers_hdr_address",
        "peers_hdr_reliability", "peers_hdr_shards", "peers_hdr_last_seen",
        "peers_hdr_last_sync", "peers_online", "peers_offline", "peers_attention",
        "peers_unrecoverable", "peers_confirm_remove", "peers_removed", "peers_silent_removed",
        "peers_add_failed", "peers_added", "peers_remove_failed", "peers_not_a_peer", "peers_addr_empty", "peers_addr_bad_port",
        "peers_impact_fetch_err",
        "peers_impact_title", "peers_hosted_shards", "peers_affected_files", "peers_at_risk",
        "peers_no_affected", "peers_tbl_file", "peers_tbl_shards", "peers_tbl_survivors",
        "peers_tbl_status", "peers_recoverable", "peers_lost", "peers_more_files",
     }},
    {"Quota",
     {
        "quota_resize_title", "quota_current_gb", "quota_new_gb", "quota_used_gb",
        "quota_no_change", "quota_below_used", "quota_delete_hint", "quota_reduction_warning",
        "quota_evict_peers", "quota_remove_own_shards", "quota_peers_repair",
        "quota_confirm_prompt", "quota_resized", "quota_evicted_local", "quota_own_removed",
        "quota_resize_failed", "quota_size_too_large", "quota_size_empty", "quota_size_invalid_number", "quota_size_negative", "quota_size_unknown_unit", "quota_bar", "quota_not_resized", "quota_own_gb", "quota_own",
     }},
    {"Mount and umount",
     {
        "mount_passphrase_prompt", "mount_wrong_passphrase", "mount_success",
        "mount_daemon_err", "mount_daemon_status_err", "mount_already_mounted", "mount_busy",
        "mount_launch_err", "mount_exit_err", "mount_status_err", "umount_success",
        "umount_failed", "umount_querying_err", "umount_not_responding", "umount_fuse_missing",
        "mount_other_node", "mount_hides_files", "mount_dead_cleared", "mount_dead_replacing", "unmount_busy", "umount_not_mounted", "umount_waiting", "umount_stored",
        "umount_still_waiting", "umount_blocked", "umount_key_kept", "umount_waits_for_key",
     }},
    {"Stop",
     {
        "stop_unmounted", "stop_ok", "stop_send_err", "stop_api_err", "stop_not_running",
        "stop_still_running", "stop_busy",
     }},
    {"Help texts",
     {
        "help_about", "help_api_url", "help_cmd_init", "help_cmd_start", "help_cmd_status",
        "help_cmd_peers", "help_cmd_quota", "help_cmd_push", "help_cmd_pull", "help_cmd_ls",
        "help_cmd_rm", "help_cmd_mount", "help_cmd_umount", "help_cmd_stop", "help_stop_force", "help_cmd_id",
        "help_cmd_check", "help_cmd_sync", "help_status_sync", "help_init_api_port",
        "help_start_p2p", "help_start_api_addr", "help_push_local", "help_push_path",
        "help_pull_virtual", "help_pull_dest", "help_ls_path", "help_rm_path", "help_mount_mp",
        "help_umount_mp", "help_peers_list", "help_peers_add", "help_peers_addr",
        "help_peers_remove", "help_peers_force", "help_peers_scan", "help_peers_scan_add_all",
        "peers_scan_none", "peers_scan_found", "peers_scan_hdr_host", "peers_scan_added",
        "peers_scan_hint", "help_quota_show", "help_quota_resize", "help_quota_size",
        "help_quota_force", "help_flag", "help_version_flag", "help_subcmd",
     }},
    {"Check",
     {
        "check_header", "check_total_files", "check_data", "check_all_ok", "check_no_files",
        "check_at_risk", "check_col_file", "check_col_size", "check_col_chunks",
        "check_col_status", "check_status_partial", "check_status_distributing",
        "check_machine_loss", "check_hint_no_peer_machines", "check_hint_few_peer_machines",
        "check_hint_push_again", "check_hint_placing_again", "check_lost", "check_lost_file", "check_lost_at",
        "check_lost_unrecorded", "check_lost_holds", "check_lost_hint", "check_manifest", "check_reason_count",
        "check_reason_queued",
        "check_reason_shards_missing", "check_reason_this_machine", "check_reason_manifest",
        "check_status_queued", "check_status_this_machine", "check_status_manifest", "check_more",
     }},
    {"Sync",
     {
        "sync_starting", "sync_done", "sync_running",
     }},
    {"Error contexts and labels",
     {
        "ctx_querying_peers", "ctx_parsing_peers", "ctx_peer_impact", "ctx_parsing_impact",
        "ctx_reading_confirm", "ctx_removing_peer", "ctx_adding_peer", "ctx_push_request",
        "ctx_pull_request", "ctx_querying_files", "ctx_parsing_files", "ctx_querying_quota",
        "ctx_parsing_quota", "ctx_resize_request", "ctx_parsing_resize", "ctx_parsing_status",
        "ctx_delete_request", "error_label", "caused_by_label", "peers_hdr_hosted",
        "identity_not_found",
     }},
    {"Key file",
     {
        "help_cmd_save_key", "help_cmd_forget_key", "save_key_written", "save_key_warning",
        "forget_key_done", "forget_key_not_found",
     }},
    {"Passphrase change",
     {
        "help_cmd_passwd", "passwd_current_prompt", "passwd_new_prompt",
        "passwd_confirm_prompt", "passwd_empty_error", "passwd_identity_updated",
        "passwd_session_key_updated", "passwd_daemon_running", "passwd_daemon_not_running",
        "passwd_success", "passwd_old_copies", "passphrase_short_warning",
     }},
  };
  return list;
}

// The word each language asks the user to type, by language code. The lookup uses at(), so a
// built-in language without an entry here makes the prompt test throw instead of passing
// unnoticed.
const std::map<std::string_view, std::string> kConfirmWords = {
    {"en", "yes"}, {"fr", "oui"}, {"de", "ja"}, {"ru", "да"}, {"zh", "是"}, {"ja", "はい"}};

// Prompts that must show the confirmation word in double quotes. A new prompt of this kind is
// checked only once its key is listed here.
const char* const kConfirmPrompts[] = {"init_confirm_prompt", "recover_confirm_prompt",
                                       "peers_confirm_remove", "quota_confirm_prompt"};

// Returns the languages that have catalogue text, in the order of kLanguages. An empty catalogue
// is left out, so the loops over this list skip it; AllSixAreBuiltIn is the test that fails in
// that case.
std::vector<std::string_view> embedded_languages() {
  std::vector<std::string_view> out;
  for (std::string_view language : kLanguages) {
    if (!catalogue_text(language).empty()) out.push_back(language);
  }
  return out;
}

// Counts non-overlapping "{}" pairs by resuming the search two characters after each hit. For
// "[{}] {} / {} used — {} available" the result is 4. A brace on its own does not count, which
// matches how substitute recognises a placeholder.
size_t count_placeholders(std::string_view text) {
  size_t n = 0;
  for (size_t pos = text.find("{}"); pos != std::string_view::npos;
       pos = text.find("{}", pos + 2)) {
    ++n;
  }
  return n;
}

// Strips spaces, tabs and carriage returns from both ends. Line feeds need no handling because
// read_raw has already cut the text at them. The result is a view into the argument, so it lives
// only as long as that text.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// One catalogue read line by line, the way a reviewer reads the file: every
// entry must be `key = "value"`, and comment lines open the sections.
struct RawCatalogue {
  std::vector<std::vector<std::string>> groups;  // keys between comment lines
  // One message for each fault found, with its line number; empty when the whole catalogue is well
  // formed.
  std::vector<std::string> problems;
};

// Stricter than parse_catalogue, which skips lines without "=", accepts unquoted values and lets a
// later duplicate replace an earlier one. Here such entries become problems, and reading goes on
// afterwards so that a single run lists them all.
RawCatalogue read_raw(std::string_view text) {
  RawCatalogue raw;
  // Opens a group before the first line is read, so that groups.back() is valid even for keys
  // standing above the first comment.
  raw.groups.emplace_back();
  std::set<std::string> seen;
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    size_t end = text.find('\n');
    std::string_view line = trim_ascii(text.substr(0, end));
    // Without a further line feed, the rest of the text is the last line and all of it is removed.
    // Otherwise the line feed goes too, so each pass makes progress and the loop ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    if (line.front() == '#') {
      // Every comment line opens a group, so a heading of several lines leaves empty groups
      // behind, which are dropped at the end. A comment between two keys of one section, however,
      // splits that section and changes the number of groups.
      raw.groups.emplace_back();
      continue;
    }
    auto where = "line " + std::to_string(number) + ": ";
    // Exactly one space on each side is part of the searched text, and only the first match splits
    // the line. A value may therefore contain " = " itself.
    size_t eq = line.find(" = ");
    if (eq == std::string_view::npos) {
      raw.problems.push_back(where + "not `key = \"value\"`");
      continue;
    }
    std::string key(line.substr(0, eq));
    std::string_view value = line.substr(eq + 3);
    // The set covers the whole catalogue, so a key repeated in another section is reported as
    // well.
    if (!seen.insert(key).second) raw.problems.push_back(where + "duplicate key " + key);
    raw.groups.back().push_back(key);
    // The length is checked first because a lone quote character would otherwise pass as both the
    // opening and the closing one.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
      raw.problems.push_back(where + key + " is not quoted");
      continue;
    }
    value = value.substr(1, value.size() - 2);
    // Walks the text between the outer quotes. A quote reached directly is unescaped, while one
    // after a backslash is jumped over by the extra increment below: in a\"b the loop visits a,
    // the backslash and b.
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '"') raw.problems.push_back(where + key + " has an unescaped quote");
      if (value[i] != '\\') continue;
      // A backslash in last position means that the closing quote was itself escaped, as in
      // "abc\". The length test also keeps the look at the next character inside the text.
      if (i + 1 == value.size() || (value[i + 1] != '"' && value[i + 1] != 'n')) {
        raw.problems.push_back(where + key + " uses an escape other than \\\" or \\n");
      }
      ++i;
    }
  }
  // Removes what consecutive comment lines and a leading comment left empty, so that the remaining
  // groups line up with sections().
  std::erase_if(raw.groups, [](const auto& group) { return group.empty(); });
  return raw;
}

// Returns the run of spaces and line feeds before the first other character: "\nType" gives "\n"
// and "  Used" gives two spaces. If the text is nothing but blanks, the search finds no end and
// the whole text is returned.
std::string leading_blanks(std::string_view s) {
  return std::string(s.substr(0, s.find_first_not_of(" \n")));
}

// Counts line feeds from the end backwards; "Previous data erased.\n" gives 1. The bound on n is
// tested before the index is formed, so an empty text or one made only of line feeds stops
// cleanly.
size_t trailing_line_feeds(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[s.size() - 1 - n] == '\n') ++n;
  return n;
}

TEST(Catalogues, AllSixAreBuiltIn) {
  EXPECT_EQ(embedded_languages().size(), kLanguages.size());
}

// Adds up the section sizes without removing duplicates. It equals the number of distinct keys
// only while KeyListHasNoDuplicates holds, and the comparison with the parsed English catalogue
// relies on that.
size_t key_count() {
  size_t count = 0;
  for (const auto& section : sections()) count += section.keys.size();
  return count;
}

// The set spans all sections, so a key listed in two of them also makes it smaller than the sum.
TEST(Catalogues, KeyListHasNoDuplicates) {
  std::set<std::string> all;
  for (const auto& section : sections()) all.insert(section.keys.begin(), section.keys.end());
  EXPECT_EQ(all.size(), key_count());
}

// Works on the raw text, because the parsed map no longer shows comments, order or duplicates.
TEST(Catalogues, WellFormedAndGroupedBySection) {
  for (std::string_view language : embedded_languages()) {
    SCOPED_TRACE(std::string(language));
    RawCatalogue raw = read_raw(catalogue_text(language));
    for (const auto& problem : raw.problems) ADD_FAILURE() << problem;
    // Must be an assertion that stops the test: the loop below uses one index for both lists and
    // would read past the shorter one.
    ASSERT_EQ(raw.groups.size(), sections().size());
    for (size_t i = 0; i < sections().size(); ++i) {
      std::set<std::string> want(sections()[i].keys.begin(), sections()[i].keys.end());
      std::set<std::string> have(raw.groups[i].begin(), raw.groups[i].end());
      EXPECT_EQ(have, want) << "section " << sections()[i].name;
    }
  }
}

// Uses parse_catalogue, so the texts are compared as the program sees them, with escapes already
// resolved. English is the reference and also passes through the loop, where it is compared with
// itself.
TEST(Catalogues, TranslationsMatchEnglishPlaceholdersAndLayout) {
  auto english = parse_catalogue(catalogue_text("en"));
  // English has to be complete, because build_catalogue uses it as the base for every other
  // language.
  ASSERT_EQ(english.size(), key_count());
  for (std::string_view language : embedded_languages()) {
    SCOPED_TRACE(std::string(language));
    auto texts = parse_catalogue(catalogue_text(language));
    // Together with the search for each English key below, equal sizes mean equal key sets: an
    // extra key in a translation shows up only in this count.
    EXPECT_EQ(texts.size(), english.size());
    for (const auto& [key, en_text] : english) {
      auto it = texts.find(key);
      if (it == texts.end()) {
        ADD_FAILURE() << "missing " << key;
        // There is no text to compare, and the iterator must not be dereferenced.
        continue;
      }
      const std::string& text = it->second;
      // Only the number is compared, not the order. Arguments are filled in from left to right, so
      // a translation must also keep the English order of values, which this check cannot see.
      EXPECT_EQ(count_placeholders(text), count_placeholders(en_text)) << key;
      // Indentation and line feeds around a text belong to the report's layout.
      EXPECT_EQ(leading_blanks(text), leading_blanks(en_text)) << key;
      EXPECT_EQ(trailing_line_feeds(text), trailing_line_feeds(en_text)) << key;
      // A text left empty on purpose has to be empty in every language.
      EXPECT_EQ(text.empty(), en_text.empty()) << key;
    }
  }
}

// The prompt and confirm_word are separate entries, so a translator could change one and forget
// the other; both are held to the same word in kConfirmWords.
TEST(Catalogues, ConfirmationPromptsQuoteTheirOwnWord) {
  for (std::string_view language : embedded_languages()) {
    SCOPED_TRACE(std::string(language));
    auto texts = parse_catalogue(catalogue_text(language));
    const std::string& word = kConfirmWords.at(language);
    EXPECT_EQ(texts["confirm_word"], word);
    for (const char* key : kConfirmPrompts) {
      // The quotes are part of the searched text, so the word merely occurring in the sentence is
      // not enough. They are plain characters here because parsing has already turned \" into a
      // quote.
      EXPECT_NE(texts[key].find("\"" + word + "\""), std::string::npos) << key;
    }
  }
}

// Pins English texts whose spacing, line feeds or placeholders are part of the output. The
// prompt's final space survives parsing because trimming happens outside the quotes.
TEST(Catalogues, FixedEnglishTexts) {
  auto en = parse_catalogue(catalogue_text("en"));
  EXPECT_EQ(en["init_confirm_prompt"], "\nType \"yes\" to confirm full reinitialization: ");
  EXPECT_EQ(en["quota_bar"], "[{}] {} / {} used — {} available");
  EXPECT_EQ(en["quota_used_gb"], "  Used space    : {} GB");
  EXPECT_EQ(en["init_data_erased"], "Previous data erased.\n");
  EXPECT_EQ(en["help_quota_size"], "New size: [+|-]<number>[K|M|G|T|P]  (default unit: GiB)");
  for (std::string_view language : embedded_languages()) {
    auto texts = parse_catalogue(catalogue_text(language));
    EXPECT_EQ(texts["init_backup_box_step3"], "") << language;
    EXPECT_EQ(texts["init_backup_box_step4"], "") << language;
  }
}

}  // namespace
}  // namespace morvane::cli::i18n

// Configuration root lists, host lists and list groups.
#include "system/tlw_sys_listgroup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "system/tlw_sys_result.h"

namespace {

std::string dir_of(const char* dir) { return (dir && dir[0]) ? dir : "."; }
std::string tallwick(const char* dir) { return "//" + dir_of(dir) + "/.tallwick/"; }
std::string root_name(const char* dir) { return tallwick(dir) + "root"; }
std::string group_root_name(const char* dir, const char* group) { return tallwick(dir) + group + "/.root"; }
std::string member_name(const char* dir, const char* group, const char* member) {
    return tallwick(dir) + group + "/" + member;
}

// Every root-kind list shares the fixed kind, per-segment count and name size; callers vary only
// the name, description, registry list and data_size.
int open_root_kind(const std::string& name, const char* descr, TLWShmList* registry, uint32_t data_size,
                   TLWShmList** out) {
    return TLWShmListOpen(name.c_str(), descr, 0, registry, out, TLW_ROOT_LIST_KIND, TLW_ROOT_LIST_PER_SEGMENT,
                          TLW_ROOT_LIST_NAME_SIZE, data_size, nullptr, 0);
}

// Uses the group's own geometry and passes group_root as the registry list.
int open_member(TLWListGroup* g, const char* member, TLWShmList** out) {
    return TLWShmListOpen(member_name(g->dir, g->name, member).c_str(), member, 0, g->group_root, out, g->kind,
                          g->per_segment, g->name_size, g->data_size, nullptr, 0);
}

// Stages store base + step so a caller can tell how far create or free got; both exits restore
// base.
void set_progress(int* progress, int base, int step) {
    if (progress) *progress = base + step;
}

void close_members(TLWListGroup* g) {
    for (int i = 0; i < g->members; ++i) TLWShmListClose(&g->member[i].list);
    g->members = 0;
}

}  // namespace

int TLWOpenDirRootList(TLWShmList** out, const char* dir) {
    return open_root_kind(root_name(dir), "Tallwick Root", nullptr, TLW_ROOT_LIST_DATA_SIZE, out);
}

int TLWOpenRootList(TLWShmList** out) { return TLWOpenDirRootList(out, "."); }

void TLWCloseRootList(TLWShmList** list) { TLWShmListClose(list); }

// lists is zeroed first so lists never opened are still null when the failure path closes all
// three.
int TLWOpenHostLists(TLWHostLists* lists, const char* dir) {
    if (!lists) return TLW_SYS_INVALID_PARAMETER;
    *lists = {};
    int rc = TLWOpenDirRootList(&lists->root, dir);
    if (rc == 0)
        rc = open_root_kind(tallwick(dir) + "tlw_sys/hosts", "Tallwick Host List", lists->root, TLW_HOST_LIST_DATA_SIZE,
                            &lists->hosts);
    if (rc == 0)
        rc = open_root_kind(tallwick(dir) + "tlw_sys/host_address", "Tallwick Host Address List", lists->root,
                            TLW_ROOT_LIST_DATA_SIZE, &lists->addresses);
    if (rc != 0) TLWCloseHostLists(lists);
    return rc;
}

// Closes in reverse of opening order, root last.
int TLWCloseHostLists(TLWHostLists* lists) {
    if (!lists) return 0;
    TLWShmListClose(&lists->addresses);
    TLWShmListClose(&lists->hosts);
    TLWShmListClose(&lists->root);
    return 0;
}

// The root and group root are opened only to reach the member and are closed before returning; on
// success only *out stays open.
int TLWOpenNamedSubList(TLWShmList** out, const char* dir, const char* group, const char* host) {
    if (!out || !group) return TLW_SYS_INVALID_PARAMETER;
    *out = nullptr;
    TLWShmList* root = nullptr;
    TLWShmList* group_root = nullptr;
    int rc = TLWOpenDirRootList(&root, dir);
    if (rc == 0)
        rc = open_root_kind(group_root_name(dir, group), (std::string("Tallwick ") + group + "-List: Root").c_str(),
                            root, TLW_ROOT_LIST_DATA_SIZE, &group_root);
    const char* h = host ? host : "127.0.0.1";
    if (rc == 0)
        rc = TLWShmListOpen(member_name(dir, group, h).c_str(), h, 1, group_root, out, TLW_ROOT_LIST_KIND,
                            TLW_ROOT_LIST_PER_SEGMENT, TLW_ROOT_LIST_NAME_SIZE, TLW_ROOT_LIST_DATA_SIZE, nullptr, 0);
    TLWShmListClose(&group_root);
    TLWShmListClose(&root);
    return rc;
}

int TLWListGroupCreate(TLWListGroup** group, const char* dir, const char* name, uint32_t kind, uint32_t per_segment,
                       uint32_t name_size, uint32_t data_size, int* progress) {
    if (!group || !name || !name[0]) return TLW_SYS_INVALID_PARAMETER;
    const int base = progress ? *progress : 0;
    TLWListGroupFree(group, nullptr);
    set_progress(progress, base, 100);
    // dir (after the "." default) may have at most 63 characters and name 31.
    if (std::strlen(dir_of(dir).c_str()) > 63 || std::strlen(name) > 31) return TLW_SYS_INVALID_PARAMETER;
    // calloc leaves every list pointer null, so the failure path meets only lists that were opened
    // or are still null.
    auto* g = static_cast<TLWListGroup*>(std::calloc(1, sizeof(TLWListGroup)));
    if (!g) return TLW_SYS_NO_MEMORY;
    std::snprintf(g->dir, sizeof g->dir, "%s", dir_of(dir).c_str());
    std::snprintf(g->name, sizeof g->name, "%s", name);
    g->kind = kind;
    g->per_segment = per_segment;
    g->name_size = name_size;
    g->data_size = data_size;
    set_progress(progress, base, 110);
    int rc = pthread_mutex_init(&g->lock, nullptr) == 0 ? 0 : TLW_SYS_ERROR;
    set_progress(progress, base, 120);
    if (rc == 0) rc = TLWOpenDirRootList(&g->dir_root, g->dir);
    set_progress(progress, base, 140);
    if (rc == 0)
        rc = open_root_kind(group_root_name(g->dir, g->name),
                            (std::string("Tallwick ") + g->name + "-List: Root").c_str(), g->dir_root,
                            TLW_ROOT_LIST_DATA_SIZE, &g->group_root);
    set_progress(progress, base, 150);
    if (rc == 0) rc = open_member(g, "127.0.0.1", &g->member[0].list);
    set_progress(progress, base, 160);
    if (rc == 0) {
        g->members = 1;
        TLWShmList* m = g->member[0].list;
        g->kind = TLWShmListKind(m);
        g->name_size = TLWShmListNameSize(m);
        g->data_size = TLWShmListDataSize(m);
        g->per_segment = TLWShmListPerSegment(m);
        set_progress(progress, base, 170);
        set_progress(progress, base, 1000);
        *group = g;
    } else {
        set_progress(progress, base, 190);
        close_members(g);
        TLWShmListClose(&g->group_root);
        TLWShmListClose(&g->dir_root);
        pthread_mutex_destroy(&g->lock);
        std::free(g);
        set_progress(progress, base, 200);
    }
    if (progress) *progress = base;
    return rc;
}

// Holds the group lock, so Add and Refresh on one group serialize. The handle from group_root's
// entry is what Refresh later checks to see whether the member still exists; if opening or lookup
// fails, the list is closed and the group is unchanged.
int TLWListGroupAdd(TLWListGroup* g, const char* member) {
    if (!g || !member) return TLW_SYS_INVALID_PARAMETER;
    pthread_mutex_lock(&g->lock);
    int rc = 0;
    if (g->members >= TLW_LIST_GROUP_MEMBERS) {
        rc = TLW_SYS_TOO_MANY_HANDLES;
    } else {
        TLWShmList* list = nullptr;
        rc = open_member(g, member, &list);
        uint64_t handle = 0;
        if (rc == 0)
            rc = TLWShmListGet(g->group_root, member_name(g->dir, g->name, member).c_str(), TLW_ROOT_LIST_DATA_SIZE,
                               nullptr, nullptr, &handle);
        if (rc == 0)
            g->member[g->members++] = {handle, 0, list};
        else
            TLWShmListClose(&list);
    }
    pthread_mutex_unlock(&g->lock);
    return rc;
}

// If group_root changed, members whose entry is gone are dropped and entries not yet held are
// opened as members; then each member's list is polled for changes. Returns 0 when nothing
// changed.
int TLWListGroupRefresh(TLWListGroup* g) {
    if (!g) return TLW_SYS_INVALID_PARAMETER;
    pthread_mutex_lock(&g->lock);
    int result = 0;
    if (TLWShmListChanged(g->group_root, &g->root_changes) == TLW_SYS_SHM_LIST_CHANGED) {
        // Members whose entry went away leave the group.
        int kept = 1;
        for (int i = 1; i < g->members; ++i) {
            if (TLWShmListCheck(g->group_root, g->member[i].handle) == 0)
                g->member[kept++] = g->member[i];
            else
                TLWShmListClose(&g->member[i].list);
        }
        g->members = kept;
        uint32_t count = 0;
        TLWShmListRecord* recs = nullptr;
        const int snap = TLWShmListSnapshot(g->group_root, &count, &recs, nullptr, nullptr, 1);
        // Record 0 is never taken and only members 1 onward are compared; the loop stops at a full
        // group or a failed open.
        for (uint32_t r = 1; snap == 0 && r < count && result == 0; ++r) {
            bool known = false;
            for (int i = 1; i < g->members; ++i) known = known || g->member[i].handle == recs[r].handle;
            if (known) continue;
            if (g->members >= TLW_LIST_GROUP_MEMBERS) {
                result = TLW_SYS_TOO_MANY_HANDLES;
                break;
            }
            // The name is the record's data after its first 8 bytes, at most 128 bytes; the 129th
            // byte stays zero as terminator.
            char member[129] = {};
            if (recs[r].data_len > 8)
                std::memcpy(member, static_cast<const char*>(recs[r].data) + 8,
                            std::min<size_t>(recs[r].data_len - 8, 128));
            TLWShmList* list = nullptr;
            const int rc = open_member(g, member, &list);
            if (rc != 0) {
                result = rc;
                break;
            }
            g->member[g->members++] = {recs[r].handle, 0, list};
        }
        // Any snapshot with more than one record reports TLW_SYS_SHM_REMOTE_LIST_CHANGED, even
        // when no member was added or dropped.
        if (result == 0) result = (snap == 0 && count > 1) ? TLW_SYS_SHM_REMOTE_LIST_CHANGED : 0;
        TLWShmListFreeSnapshot(count, &recs);
    }
    // With result still 0, the first changed member gives TLW_SYS_SHM_LOCAL_REMOTE_LIST_CHANGED
    // and ends the loop. After a root change each changed member overwrites result, so the last
    // one decides: members 0 and 2 changed give TLW_SYS_SHM_REMOTE_LIST_CHANGED, only member 0
    // gives TLW_SYS_SHM_LIST_CHANGED.
    if (result == 0 || result == TLW_SYS_SHM_REMOTE_LIST_CHANGED) {
        for (int i = 0; i < g->members; ++i) {
            if (TLWShmListChanged(g->member[i].list, &g->member[i].changes) != TLW_SYS_SHM_LIST_CHANGED) continue;
            if (result == 0) {
                result = TLW_SYS_SHM_LOCAL_REMOTE_LIST_CHANGED;
                break;
            }
            result = i == 0 ? TLW_SYS_SHM_LIST_CHANGED : TLW_SYS_SHM_REMOTE_LIST_CHANGED;
        }
    }
    pthread_mutex_unlock(&g->lock);
    return result;
}

// Null group or *group does nothing; *group is nulled, so a repeated call does nothing either.
int TLWListGroupFree(TLWListGroup** group, int* progress) {
    if (!group || !*group) return 0;
    const int base = progress ? *progress : 0;
    set_progress(progress, base, 220);
    TLWListGroup* g = *group;
    close_members(g);
    TLWShmListClose(&g->group_root);
    TLWShmListClose(&g->dir_root);
    pthread_mutex_destroy(&g->lock);
    std::free(g);
    *group = nullptr;
    if (progress) *progress = base;
    return 0;
}

// Keeps root-list names of the form prefix + group + "/.root" whose group part has no '/'. With
// dir null, "//./.tallwick/orders/.root" yields "orders", while "//./.tallwick/root" and
// "//./.tallwick/a/b/.root" are skipped. Finding no group, including an empty root list, gives
// count 0 and names null; names must be released with TLWFreeArgList.
int TLWListGroups(const char* dir, int* count, char*** names) {
    if (!count || !names) return TLW_SYS_INVALID_PARAMETER;
    *count = 0;
    *names = nullptr;
    TLWShmList* root = nullptr;
    int rc = TLWOpenDirRootList(&root, dir);
    if (rc != 0) return rc;
    uint32_t n = 0;
    TLWShmListRecord* recs = nullptr;
    rc = TLWShmListSnapshot(root, &n, &recs, nullptr, nullptr, 1);
    TLWShmListClose(&root);
    if (rc == TLW_SYS_SHM_LIST_EMPTY) return 0;
    if (rc != 0) return rc;
    const std::string prefix = tallwick(dir);
    const std::string suffix = "/.root";
    std::vector<std::string> found;
    for (uint32_t i = 0; i < n; ++i) {
        const std::string s = recs[i].name;
        // The strict length test keeps the group part at least one character long.
        if (s.size() <= prefix.size() + suffix.size() || s.compare(0, prefix.size(), prefix) != 0 ||
            s.compare(s.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string group = s.substr(prefix.size(), s.size() - prefix.size() - suffix.size());
        if (group.find('/') == std::string::npos) found.push_back(group);
    }
    TLWShmListFreeSnapshot(n, &recs);
    if (found.empty()) return 0;
    char** out = static_cast<char**>(std::calloc(found.size(), sizeof(char*)));
    if (!out) return TLW_SYS_NO_MEMORY;
    for (size_t i = 0; i < found.size(); ++i) {
        out[i] = strdup(found[i].c_str());
        // On a failed copy the strings made so far and the array are freed; calloc left the rest
        // null.
        if (!out[i]) {
            TLWFreeArgList(static_cast<int>(found.size()), out);
            return TLW_SYS_NO_MEMORY;
        }
    }
    *count = static_cast<int>(found.size());
    *names = out;
    return 0;
}

// A null name or any listing failure is reported as TLW_SYS_TYPE_NOT_FOUND, the same as a missing
// group.
int TLWGroupExists(const char* dir, const char* name) {
    int count = 0;
    char** names = nullptr;
    if (!name || TLWListGroups(dir, &count, &names) != 0) return TLW_SYS_TYPE_NOT_FOUND;
    bool found = false;
    for (int i = 0; i < count; ++i) found = found || std::strcmp(names[i], name) == 0;
    TLWFreeArgList(count, names);
    return found ? 0 : TLW_SYS_TYPE_NOT_FOUND;
}

// count must match the array, and both the entries and the array itself come from the malloc
// family, as in TLWListGroups.
void TLWFreeArgList(int count, char** names) {
    if (!names) return;
    for (int i = 0; i < count; ++i) std::free(names[i]);
    std::free(names);
}

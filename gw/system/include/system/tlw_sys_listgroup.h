// Configuration root lists, host lists and list groups of tlw_sys: shared
// hash lists (system/tlw_sys_shmlist.h) that register the named lists of a
// directory. The root list of a directory is "//<dir>/.tallwick/root"; a list
// group G has its own root list "//<dir>/.tallwick/G/.root" and member lists
// "//<dir>/.tallwick/G/<member>", the first of which is "127.0.0.1". An
// absent or empty directory is ".".
#pragma once

#include <pthread.h>
#include <cstdint>

#include "system/tlw_sys_shmlist.h"

constexpr uint32_t TLW_ROOT_LIST_KIND = 1;
constexpr uint32_t TLW_ROOT_LIST_PER_SEGMENT = 64;
constexpr uint32_t TLW_ROOT_LIST_NAME_SIZE = 256;
constexpr uint32_t TLW_ROOT_LIST_DATA_SIZE = 136;
constexpr uint32_t TLW_HOST_LIST_DATA_SIZE = 88;
constexpr int TLW_LIST_GROUP_MEMBERS = 10;

struct TLWListGroupMember {
    uint64_t handle;   // entry of the member list in the group's root list
    uint32_t changes;  // change count of the member list last seen
    TLWShmList* list;
};

struct TLWListGroup {
    char dir[64];
    char name[32];
    uint32_t kind, name_size, data_size, per_segment;
    pthread_mutex_t lock;
    TLWShmList* dir_root;
    TLWShmList* group_root;
    uint32_t root_changes;
    int members;
    TLWListGroupMember member[TLW_LIST_GROUP_MEMBERS];
};

struct TLWHostLists {
    TLWShmList* root;
    TLWShmList* hosts;
    TLWShmList* addresses;
};

int TLWOpenRootList(TLWShmList** out);
int TLWOpenDirRootList(TLWShmList** out, const char* dir);
void TLWCloseRootList(TLWShmList** list);
// Root list, host list and host address list of the directory; on a failure
// all are closed again.
int TLWOpenHostLists(TLWHostLists* lists, const char* dir);
int TLWCloseHostLists(TLWHostLists* lists);
// The member list of a host (null: "127.0.0.1") in a group.
int TLWOpenNamedSubList(TLWShmList** out, const char* dir, const char* group, const char* host);

// Creates the group (releasing one *group holds) with its first member
// "127.0.0.1". progress (may be null) shows the step while it runs.
int TLWListGroupCreate(TLWListGroup** group, const char* dir, const char* name, uint32_t kind, uint32_t per_segment,
                       uint32_t name_size, uint32_t data_size, int* progress);
// Adds a member: 0; 3005 when the group has its 10 members; list errors.
int TLWListGroupAdd(TLWListGroup* group, const char* member);
// 0 nothing changed; 3044 a member list changed; 3043 the group's root list
// changed (members came or went); 3029 also the first member changed; 3005
// more members than the group has room for; list errors.
int TLWListGroupRefresh(TLWListGroup* group);
int TLWListGroupFree(TLWListGroup** group, int* progress);
// Names of the groups of a directory (sorted); free with TLWFreeArgList.
int TLWListGroups(const char* dir, int* count, char*** names);
// 0 when the group exists; 3070 otherwise.
int TLWGroupExists(const char* dir, const char* name);
void TLWFreeArgList(int count, char** names);

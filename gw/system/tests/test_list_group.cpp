// Root lists, host lists and list groups on shared hash lists, under a
// private directory word; every segment made under it is removed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "system/tlw_sys_listgroup.h"
#include "system/tlw_sys_result.h"

namespace {

// Segments under a private directory name, removed at the start (left by a
// killed earlier process with this id) and at the end.
struct PrivateDir {
    std::string dir = "p43dir_" + std::to_string(getpid());
    PrivateDir() { Remove(); }
    ~PrivateDir() { Remove(); }
    void Remove() const {
        DIR* d = opendir("/dev/shm");
        if (!d) return;
        while (dirent* e = readdir(d))
            if (std::strstr(e->d_name, dir.c_str())) shm_unlink(("/" + std::string(e->d_name)).c_str());
        closedir(d);
    }
};

TEST(RootLists, NamesAndParameters) {
    PrivateDir pd;
    TLWShmList* root = nullptr;
    ASSERT_EQ(TLWOpenDirRootList(&root, pd.dir.c_str()), 0);
    EXPECT_EQ(std::string(TLWShmListBaseName(root)), "//" + pd.dir + "/.tallwick/root");
    EXPECT_EQ(TLWShmListKind(root), 1u);
    EXPECT_EQ(TLWShmListNameSize(root), 256u);
    EXPECT_EQ(TLWShmListDataSize(root), 136u);
    EXPECT_EQ(TLWShmListPerSegment(root), 64u);
    TLWHostLists hl{};
    ASSERT_EQ(TLWOpenHostLists(&hl, pd.dir.c_str()), 0);
    EXPECT_EQ(TLWShmListDataSize(hl.hosts), 88u);
    EXPECT_EQ(TLWShmListFind(root, ("//" + pd.dir + "/.tallwick/tlw_sys/hosts").c_str()), 0);
    EXPECT_EQ(TLWShmListFind(root, ("//" + pd.dir + "/.tallwick/tlw_sys/host_address").c_str()), 0);
    EXPECT_EQ(TLWCloseHostLists(&hl), 0);
    EXPECT_EQ(hl.root, nullptr);
    TLWShmList* sub = nullptr;
    ASSERT_EQ(TLWOpenNamedSubList(&sub, pd.dir.c_str(), "grp", nullptr), 0);
    EXPECT_EQ(std::string(TLWShmListBaseName(sub)), "//" + pd.dir + "/.tallwick/grp/127.0.0.1");
    TLWShmListClose(&sub);
    TLWCloseRootList(&root);
}

TEST(ListGroups, MembersRefreshAndListing) {
    PrivateDir pd;
    const char* dir = pd.dir.c_str();
    EXPECT_EQ(TLWGroupExists(dir, "g1"), TLW_SYS_TYPE_NOT_FOUND);
    TLWListGroup* g = nullptr;
    int progress = 5;
    ASSERT_EQ(TLWListGroupCreate(&g, dir, "g1", 3, 8, 32, 16, &progress), 0);
    EXPECT_EQ(progress, 5);
    EXPECT_EQ(g->members, 1);
    EXPECT_EQ(g->data_size, 16u);
    EXPECT_EQ(TLWGroupExists(dir, "g1"), 0);
    int count = 0;
    char** names = nullptr;
    ASSERT_EQ(TLWListGroups(dir, &count, &names), 0);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(names[0], "g1");
    TLWFreeArgList(count, names);

    ASSERT_EQ(TLWListGroupAdd(g, "b"), 0);
    EXPECT_EQ(TLWListGroupRefresh(g), TLW_SYS_SHM_REMOTE_LIST_CHANGED);  // its root list gained "b"
    EXPECT_EQ(g->members, 2);
    EXPECT_EQ(TLWListGroupRefresh(g), 0);
    ASSERT_EQ(TLWShmListPut(g->member[0].list, "k", 1, "v", 0, nullptr), 0);
    EXPECT_EQ(TLWListGroupRefresh(g), TLW_SYS_SHM_LOCAL_REMOTE_LIST_CHANGED);
    EXPECT_EQ(TLWListGroupRefresh(g), 0);

    // Another user of the group adds a member: the refresh opens it.
    TLWListGroup* other = nullptr;
    ASSERT_EQ(TLWListGroupCreate(&other, dir, "g1", 3, 8, 32, 16, nullptr), 0);
    ASSERT_EQ(TLWListGroupAdd(other, "c"), 0);
    ASSERT_EQ(TLWShmListPut(g->member[0].list, "k2", 1, "v", 0, nullptr), 0);
    EXPECT_EQ(TLWListGroupRefresh(g), TLW_SYS_SHM_LIST_CHANGED);
    ASSERT_EQ(g->members, 3);
    EXPECT_EQ(std::string(TLWShmListBaseName(g->member[2].list)), "//" + pd.dir + "/.tallwick/g1/c");

    // Ten members at most, whether added or found by the refresh.
    for (const char* m : {"d", "e", "f", "h", "i", "j", "k"}) ASSERT_EQ(TLWListGroupAdd(g, m), 0) << m;
    EXPECT_EQ(g->members, 10);
    EXPECT_EQ(TLWListGroupAdd(g, "l"), TLW_SYS_TOO_MANY_HANDLES);
    EXPECT_EQ(g->members, 10);
    TLWListGroupRefresh(g);
    ASSERT_EQ(TLWListGroupAdd(other, "m"), 0);
    EXPECT_EQ(TLWListGroupRefresh(g), TLW_SYS_TOO_MANY_HANDLES);
    EXPECT_EQ(g->members, 10);

    EXPECT_EQ(TLWListGroupFree(&other, nullptr), 0);
    EXPECT_EQ(TLWListGroupFree(&g, nullptr), 0);
    EXPECT_EQ(g, nullptr);
}

}  // namespace

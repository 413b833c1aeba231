/*
 * Checks a byte trie and a prime-modulo hash tree, both directly and through the map layers that
 * hold them in their tree member. A trie node may carry one run of bytes, stored reversed, and
 * branches on the byte after it; the hash tree takes a key modulo the prime of the current level
 * to pick a son. Fixtures build a fresh structure for a test and free it afterwards, and elements
 * are plain addresses, so results are compared as pointers. The randomised tests mirror their
 * operations in a std::map and compare the two. The shutdown tests expect a null tree afterwards,
 * with later calls failing or doing nothing.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/map/map.h"

namespace {

int E[16]; /* distinct element addresses */

// Copying a reversed run through inverted_cpy reverses it again, so the result reads in key order
// and can be compared with a literal.
std::string run_text(const trie_suffix* s)
{
    std::string natural(s->len, '\0');
    inverted_cpy(reinterpret_cast<uint8_t*>(&natural[0]), s->str, s->len);
    return natural;
}

// Folds two outcomes into nullptr: no slot for the key, and a slot that holds no element. Tests
// that care about the slot itself call trie_search directly.
void* search(trie_node* root, const char* key)
{
    void** slot = trie_search(root, key, strlen(key));
    return slot ? *slot : nullptr;
}

struct TrieTest : ::testing::Test {
    trie_node* root = trie_create();
    ~TrieTest() override { trie_free(root); }
    // With replace left at 0 an occupied key is refused with -1; a test that wants to overwrite
    // has to pass 1.
    int insert(const char* key, void* e, int replace = 0)
    {
        return trie_insert(root, key, strlen(key), e, replace);
    }
};

TEST(ByteRuns, ReversedCopyCompareAndCommonPrefix)
{
    uint8_t stored[4];
    inverted_cpy(stored, reinterpret_cast<const uint8_t*>("abcd"), 4);
    EXPECT_EQ(0, memcmp(stored, "dcba", 4));
    EXPECT_EQ(0, inverted_cmp(stored, reinterpret_cast<const uint8_t*>("abcd"), 4));
    // The stored run reads as "abcd", so the first difference is 'd' against 'a' and the result is
    // positive: the sign is that of the stored run minus the natural one.
    EXPECT_GT(inverted_cmp(stored, reinterpret_cast<const uint8_t*>("abca"), 4), 0);
    // Counting starts at the first byte in key order: 'a' and 'b' match, 'x' against 'c' stops it,
    // giving 2. The shorter of the two lengths bounds the count, as the one-byte case below shows.
    EXPECT_EQ(2u, inverted_eq_num(reinterpret_cast<const uint8_t*>("abxy"), 4, stored, 4));
    EXPECT_EQ(1u, inverted_eq_num(reinterpret_cast<const uint8_t*>("a"), 1, stored, 4));
    EXPECT_EQ(0u, inverted_eq_num(reinterpret_cast<const uint8_t*>("z"), 1, stored, 4));
}

TEST_F(TrieTest, EmptyKeyIsTheRootSlot)
{
    ASSERT_EQ(0, trie_insert(root, "", 0, &E[0], 0));
    EXPECT_EQ(&E[0], root->elep);
    // The empty key consumes no byte, so its slot is the elep of the root and needs neither a run
    // nor a child.
    EXPECT_EQ(&root->elep, trie_search(root, "", 0));
    trie_delete(root, "", 0);
    EXPECT_EQ(nullptr, root->elep);
}

TEST_F(TrieTest, KeyEndingInsideARunSplitsIt)
{
    ASSERT_EQ(0, insert("abc", &E[1]));
    // "ab" ends two bytes into the run "abc". The root keeps "ab" with the new element, and 'c'
    // becomes the index of a child that takes over E[1]. Nothing follows 'c', so that child has no
    // run.
    ASSERT_EQ(0, insert("ab", &E[2]));
    ASSERT_NE(nullptr, root->suffix);
    EXPECT_EQ("ab", run_text(root->suffix));
    EXPECT_EQ(&E[2], root->suffix->elep);
    trie_node* c = root->next['c'];
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(&E[1], c->elep);
    EXPECT_EQ(nullptr, c->suffix);
    EXPECT_EQ(&E[1], search(root, "abc"));
    EXPECT_EQ(&E[2], search(root, "ab"));
    // "a" ends inside the run "ab", where no element can be stored, so the lookup finds nothing.
    EXPECT_EQ(nullptr, search(root, "a"));

    // Only the element of the run may go here. Dropping the run as well would leave 'c' directly
    // under the root and make "abc" unreachable.
    trie_delete(root, "ab", 2);
    ASSERT_NE(nullptr, root->suffix); /* still the path to the child */
    EXPECT_EQ(nullptr, root->suffix->elep);
    EXPECT_EQ(c, root->next['c']);
    EXPECT_EQ(&E[1], search(root, "abc"));
    EXPECT_EQ(nullptr, search(root, "ab"));
}

TEST_F(TrieTest, DivergingKeySplitsRunIntoTwoChildren)
{
    ASSERT_EQ(0, insert("abcd", &E[1]));
    // The keys share "ab" and then differ. The differing bytes 'c' and 'x' live only as indexes
    // into next, and the rests "d" and "y" become the runs of the two children. No key ends at
    // "ab", so its element stays null.
    ASSERT_EQ(0, insert("abxy", &E[2]));
    ASSERT_NE(nullptr, root->suffix);
    EXPECT_EQ("ab", run_text(root->suffix));
    EXPECT_EQ(nullptr, root->suffix->elep);
    for (auto [byte, run, e] :
         {std::make_tuple('c', "d", &E[1]), std::make_tuple('x', "y", &E[2])}) {
        SCOPED_TRACE(byte);
        trie_node* child = root->next[(uint8_t)byte];
        ASSERT_NE(nullptr, child);
        ASSERT_NE(nullptr, child->suffix);
        EXPECT_EQ(run, run_text(child->suffix));
        EXPECT_EQ(e, child->suffix->elep);
    }
    struct trie_stat st = {0, 0, 0, 0};
    trie_size(root, &st);
    EXPECT_EQ(2u, st.elenum);
    // Nodes are the root and the children 'c' and 'x'. Runs are "ab", "d" and "y", which hold 2 +
    // 1 + 1 = 4 bytes.
    EXPECT_EQ(3u, st.nodenum);
    EXPECT_EQ(3u, st.suffixnum);
    EXPECT_EQ(4u, st.suffixbytes);
    // trie_nodenum adds nodes and runs together, 3 + 3 = 6, unlike the nodenum field above, which
    // counts nodes alone.
    EXPECT_EQ(6u, trie_nodenum(root));
    EXPECT_EQ(2u, trie_elenum(root));
    EXPECT_EQ(3 * trie_node_size() + 3 * trie_suffix_node_size() + 4, trie_mem_statistic(root));
}

TEST_F(TrieTest, FirstByteMismatchMovesRunTailIntoChild)
{
    ASSERT_EQ(0, insert("abc", &E[1]));
    // "x" shares no byte with the run "abc", so no prefix is left for the root to keep. The run is
    // dissolved: 'a' turns into a child index and "bc" moves into that child together with E[1].
    ASSERT_EQ(0, insert("x", &E[2]));
    EXPECT_EQ(nullptr, root->suffix);
    trie_node* a = root->next['a'];
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, a->suffix);
    EXPECT_EQ("bc", run_text(a->suffix));
    EXPECT_EQ(&E[2], root->next['x']->elep);
    /* A one-byte run moves its element into the new child. */
    ASSERT_EQ(0, insert("ad", &E[3]));
    ASSERT_EQ(0, insert("q", &E[4]));
    EXPECT_EQ(&E[1], search(root, "abc"));
    EXPECT_EQ(&E[3], search(root, "ad"));
    EXPECT_EQ(&E[4], search(root, "q"));
}

TEST_F(TrieTest, AddRefusesAnOccupiedKeyReplaceOverwrites)
{
    ASSERT_EQ(0, insert("peer", &E[1]));
    // The refused insert must also leave the old element in place, which the search below
    // confirms.
    EXPECT_EQ(-1, insert("peer", &E[2]));
    EXPECT_EQ(&E[1], search(root, "peer"));
    EXPECT_EQ(0, insert("peer", &E[2], 1));
    EXPECT_EQ(&E[2], search(root, "peer"));
}

TEST_F(TrieTest, DeletePrunesEmptiedBranchesButKeepsLiveOnes)
{
    // The element is picked by key length, so "abcd" and "abxy" share E[4] and "abx" gets E[3].
    for (const char* k : {"abcd", "abxy", "abx"})
        ASSERT_EQ(0, insert(k, &E[strlen(k)]));
    trie_delete(root, "abcd", 4);
    EXPECT_EQ(nullptr, root->next['c']);
    EXPECT_NE(nullptr, root->next['x']);
    // "abx" is a prefix of "abxy", so this delete may remove only the part after 'x'; the node
    // reached by 'x' still holds E[3].
    trie_delete(root, "abxy", 4);
    EXPECT_EQ(&E[3], search(root, "abx"));
    trie_delete(root, "abx", 3);
    EXPECT_TRUE(next_isempty(root));
    EXPECT_EQ(0u, trie_elenum(root));
    /* The root survives with its (now empty) run and takes new keys. */
    ASSERT_EQ(0, insert("zz", &E[5]));
    ASSERT_EQ(0, insert("ab", &E[6]));
    EXPECT_EQ(&E[5], search(root, "zz"));
    EXPECT_EQ(&E[6], search(root, "ab"));
}

TEST_F(TrieTest, DeleteOfAbsentKeysChangesNothing)
{
    ASSERT_EQ(0, insert("abcd", &E[1]));
    uint64_t before = trie_nodenum(root);
    // One key for each way to miss "abcd": it ends inside the run, runs past it, differs in the
    // last byte, differs in the first byte, or is the empty key of the root.
    for (const char* k : {"ab", "abcde", "abce", "x", ""}) {
        SCOPED_TRACE(k);
        trie_delete(root, k, strlen(k));
        // The count covers nodes and runs, so a split or a prune caused by a failed delete would
        // show up here.
        EXPECT_EQ(before, trie_nodenum(root));
        EXPECT_EQ(&E[1], search(root, "abcd"));
    }
}

TEST_F(TrieTest, DeleteSpecifiedAndDeleteWithCallback)
{
    ASSERT_EQ(0, insert("k1", &E[1]));
    ASSERT_EQ(0, insert("k2", &E[2]));
    // The delete takes place only if the stored element is the one given. It returns 0 and keeps
    // the key on a mismatch, and 1 after a removal.
    EXPECT_EQ(0, trie_delete_specified(root, "k1", 2, &E[2]));
    EXPECT_EQ(&E[1], search(root, "k1"));
    EXPECT_EQ(1, trie_delete_specified(root, "k1", 2, &E[1]));
    EXPECT_EQ(nullptr, search(root, "k1"));

    // Static, because a lambda passed as a plain function pointer cannot capture. It outlives the
    // test body, hence the clear before use.
    static std::vector<void*> seen;
    seen.clear();
    trie_delete_and_cb(root, "k2", 2, [](void* e) { seen.push_back(e); });
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(&E[2], seen[0]);
    EXPECT_EQ(0u, trie_elenum(root));
}

// Records visited elements as indexes into E, so it works only for elements taken from that array.
// The default stop_at of -1 equals no index, which lets a walk run to its end.
struct Visit {
    std::vector<int> order;
    int stop_at = -1;
    static int fn(void* e, void* arg)
    {
        auto* v = static_cast<Visit*>(arg);
        int idx = static_cast<int>(static_cast<int*>(e) - E);
        v->order.push_back(idx);
        return idx != v->stop_at;
    }
};

TEST_F(TrieTest, WalksInKeyOrderAndFalseCutsSubtreeOrWholeWalk)
{
    /* index = position in byte order */
    const char* keys[] = {"a", "ab", "abc", "abd", "b", "ba", "c"};
    // The keys go in out of order, so the sorted visits checked below come from the structure of
    // the trie and not from the order of insertion.
    for (int i : {4, 2, 6, 0, 5, 3, 1})
        ASSERT_EQ(0, insert(keys[i], &E[i]));
    EXPECT_EQ(&E[0], *trie_getfirst(root));

    Visit all;
    map_visitor_t v {Visit::fn, &all};
    trie_foreach(root, &v);
    EXPECT_EQ((std::vector<int> {0, 1, 2, 3, 4, 5, 6}), all.order);

    Visit cut;
    cut.stop_at = 1; /* "ab": skips abc and abd only */
    v.arg = &cut;
    // A zero result from the visitor cuts only the subtree below the current key here, so the walk
    // goes on with "b".
    trie_foreach(root, &v);
    EXPECT_EQ((std::vector<int> {0, 1, 4, 5, 6}), cut.order);

    Visit stop;
    stop.stop_at = 1;
    v.arg = &stop;
    // In this variant the same zero result ends the whole walk and is passed on as a false return.
    EXPECT_FALSE(trie_foreach_v2(root, &v));
    EXPECT_EQ((std::vector<int> {0, 1}), stop.order);
    Visit full;
    v.arg = &full;
    EXPECT_TRUE(trie_foreach_v2(root, &v));
    EXPECT_EQ(7u, full.order.size());
}

TEST_F(TrieTest, RandomKeysAgreeWithAReferenceMap)
{
    unsigned seed = std::random_device {}();
    // The seed is traced so that a failing random run can be repeated with the same keys.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::map<std::string, int*> ref;
    static int pool[64];
    for (int round = 0; round < 3000; round++) {
        // Lengths of 0 to 5 over four byte values make equal keys and shared prefixes frequent,
        // and include the empty key.
        std::string key(rng() % 6, '\0');
        for (char& ch : key)
            ch = "ab\0c"[rng() % 4]; /* small alphabet, zero bytes included */
        int* e = &pool[rng() % 64];
        if (rng() % 3 == 0) {
            trie_delete(root, key.data(), key.size());
            ref.erase(key);
        } else {
            int ret = trie_insert(root, key.data(), key.size(), e, 0);
            // The expected result must be read before the emplace below, which would make the key
            // look present. emplace leaves an existing entry alone, just as an insert without
            // replace does.
            EXPECT_EQ(ref.count(key) ? -1 : 0, ret);
            ref.emplace(key, e);
        }
    }
    for (auto& [key, e] : ref) {
        void** slot = trie_search(root, key.data(), key.size());
        ASSERT_NE(nullptr, slot) << key.size();
        EXPECT_EQ(e, *slot);
    }
    EXPECT_EQ(ref.size(), trie_elenum(root));
    std::vector<void*> walked;
    map_visitor_t v {[](void* e, void* arg) {
                         static_cast<std::vector<void*>*>(arg)->push_back(e);
                         return 1;
                     },
                     &walked};
    // std::map orders strings by unsigned bytes, which is also the order of the next array, so
    // both walks must give the same sequence. Elements may repeat among keys, so whole sequences
    // are compared.
    trie_foreach(root, &v);
    std::vector<void*> expected;
    for (auto& kv : ref)
        expected.push_back(kv.second);
    EXPECT_EQ(expected, walked);
}

/* ---- locked string map ---- */

struct MapTest : ::testing::Test {
    map_t* m = map_init();
    ~MapTest() override { map_free(m); }
};

TEST_F(MapTest, AddGetReplaceAndDelete)
{
    void* out = nullptr;
    // The return value is the status, 0 or -1, and the element comes back through the last
    // argument.
    EXPECT_EQ(-1, map_get(m, "alice", 5, &out));
    ASSERT_EQ(0, map_add(m, "alice", 5, &E[1]));
    EXPECT_EQ(-1, map_add(m, "alice", 5, &E[2]));
    ASSERT_EQ(0, map_get(m, "alice", 5, &out));
    EXPECT_EQ(&E[1], out);
    ASSERT_EQ(0, map_replace(m, "alice", 5, &E[2]));
    ASSERT_EQ(0, map_get(m, "alice", 5, &out));
    EXPECT_EQ(&E[2], out);
    /* The key is its bytes, not a C string prefix. */
    EXPECT_EQ(-1, map_get(m, "alice", 4, &out));

    // A delete that names another element returns 0 and leaves the key usable, so a caller cannot
    // remove an element that has since replaced its own.
    EXPECT_EQ(0, map_del_specified(m, "alice", 5, &E[1]));
    EXPECT_EQ(0, map_get(m, "alice", 5, &out));
    EXPECT_EQ(1, map_del_specified(m, "alice", 5, &E[2]));
    EXPECT_EQ(-1, map_get(m, "alice", 5, &out));
    ASSERT_EQ(0, map_add(m, "bob", 3, &E[3]));
    map_del(m, "bob", 3);
    EXPECT_EQ(nullptr, map_getfirst(m));
}

int g_created;
// Hands back its argument, so a test chooses the created element and can imitate a failed creation
// by passing nullptr.
void* create_elem(void* arg)
{
    g_created++;
    return arg;
}
int g_retained;
void retain_cb(void*)
{
    g_retained++;
}

/* Peer names come and go: 3000 short-lived ones leave the trie as it was. */
TEST_F(MapTest, ShortLivedNamesKeepNoMemory)
{
    struct Case {
        const char* what;
        size_t window;      /* names alive at once */
        const char* suffix; /* a second key with this appended, or "" */
    } cases[] = {{"one at a time", 1, ""},
                 {"a sliding window", 40, ""},
                 {"all at once", 3000, ""},
                 {"with longer twins", 40, "-x"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < 20; i++) {
            std::string k = "resident-" + std::to_string(i);
            // All cases share one map, so from the second case on the residents already exist;
            // map_add would return -1 for them.
            map_replace(m, k.data(), k.size(), &E[0]);
        }
        const uint64_t base = trie_mem_statistic(m->tree);
        // In the first case the root holds the shared run "resident-". The first "peer-" name
        // differs from it at once, so 'r' becomes a child with the run "esident-". That child
        // remains after the names are gone, which is the single extra node allowed below.
        const uint64_t base_nodes = trie_nodenum(m->tree);
        auto name = [](int i, const std::string& sfx) {
            // 100003 is prime and larger than 3000, so different i give different names. For
            // example, i = 13 gives 102947 % 100003 = 2944. The largest product, 2999 * 7919,
            // still fits an int.
            return "peer-" + std::to_string(i * 7919 % 100003) + sfx;
        };
        // The loop runs window rounds past the last add so that the final names are deleted too.
        // With a window of 40, round 40 deletes name 0 and round 3039 deletes name 2999.
        for (int i = 0; i < 3000 + (int)c.window; i++) {
            for (std::string sfx : {std::string(), std::string(c.suffix)}) {
                if (i < 3000) {
                    std::string k = name(i, sfx);
                    ASSERT_EQ(0, map_add(m, k.data(), k.size(), &E[1]));
                }
                if (i >= (int)c.window) {
                    std::string d = name(i - (int)c.window, sfx);
                    map_del(m, d.data(), d.size());
                }
                // Without a twin suffix the second pass would add the same name again and get -1.
                if (sfx.empty() && c.suffix[0] == 0)
                    break;
            }
        }
        // Only the 20 residents may be left, whatever the window was.
        EXPECT_EQ(1u * 20, trie_elenum(m->tree));
        /* At most one node more than before: the split that the first name made. */
        EXPECT_LE(trie_nodenum(m->tree), base_nodes + 1);
        EXPECT_LE(trie_mem_statistic(m->tree), base + 4096);
    }
}

TEST_F(MapTest, GetOrAddCreatesOnlyWhenMissing)
{
    g_created = g_retained = 0;
    void* out = nullptr;
    ASSERT_EQ(0, map_get_or_add_cb(m, "n", 1, &out, retain_cb, create_elem, &E[1]));
    EXPECT_EQ(&E[1], out);
    // The key is found, so create_elem is not called and E[2] is ignored. The retain callback runs
    // for found and created elements alike, which makes two calls by now.
    ASSERT_EQ(0, map_get_or_add_cb(m, "n", 1, &out, retain_cb, create_elem, &E[2]));
    EXPECT_EQ(&E[1], out);
    EXPECT_EQ(1, g_created);
    EXPECT_EQ(2, g_retained);

    /* A create that fails: result 0, out untouched, key still absent. */
    out = &E[9];
    // A result of 0 does not prove that an element was delivered. A caller can tell the difference
    // only by presetting out.
    ASSERT_EQ(0, map_get_or_add_cb(m, "x", 1, &out, retain_cb, create_elem, nullptr));
    EXPECT_EQ(&E[9], out);
    EXPECT_EQ(2, g_retained);
    EXPECT_EQ(-1, map_get(m, "x", 1, &out));

    ASSERT_EQ(0, map_get_and_cb(m, "n", 1, &out, retain_cb));
    EXPECT_EQ(3, g_retained);
}

TEST_F(MapTest, ShutdownReleasesEachElementOnceInKeyOrderThenFailsEverything)
{
    const char* names[] = {"b", "a", "ab", "c"};
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(0, map_add(m, names[i], strlen(names[i]), &E[i]));
    EXPECT_EQ(&E[1], map_getfirst(m));
    static std::vector<void*> released;
    released.clear();
    map_shutdown(m, [](void* e) { released.push_back(e); });
    // Sorted by key the names are "a", "ab", "b", "c", which are the elements 1, 2, 0, 3.
    EXPECT_EQ((std::vector<void*> {&E[1], &E[2], &E[0], &E[3]}), released);
    EXPECT_EQ(nullptr, m->tree);

    void* out = nullptr;
    EXPECT_EQ(-1, map_add(m, "a", 1, &E[5]));
    EXPECT_EQ(-1, map_replace(m, "a", 1, &E[5]));
    EXPECT_EQ(-1, map_get(m, "a", 1, &out));
    EXPECT_EQ(-1, map_get_and_cb(m, "a", 1, &out, retain_cb));
    EXPECT_EQ(-1, map_get_or_add_cb(m, "a", 1, &out, retain_cb, create_elem, &E[5]));
    EXPECT_EQ(nullptr, map_getfirst(m));
    EXPECT_EQ(0, map_del_specified(m, "a", 1, &E[1]));
    map_del(m, "a", 1);
    map_visitor_t v {[](void*, void*) { return 1; }, nullptr};
    map_foreach(m, &v);
    map_shutdown(m, [](void* e) { released.push_back(e); });
    // The second shutdown finds no tree, so its callback adds nothing and the count stays at four.
    EXPECT_EQ(4u, released.size());
}

/* ---- hash tree and u32map ---- */

/* Depth at which a key is stored, found by walking its path. */
int depth_of(hashtree_node* root, uint32_t key)
{
    hashtree_node* n = root;
    for (int level = 0; n != nullptr; level++) {
        // A key field counts only together with an element; a node without one is passed by and
        // the walk goes on below it.
        if (n->elep != nullptr && n->key == key)
            return level;
        // Must come before the son is chosen, since the deepest level has no further sons to
        // index.
        if (level == hashtree_depth_max)
            break;
        n = n->son[key % hashtree_prime[level]];
    }
    return -1;
}

struct U32Test : ::testing::Test {
    u32map_t* m = u32map_init();
    ~U32Test() override { u32map_free(m); }
};

TEST_F(U32Test, KeyZeroOnAFreshTreeLandsInTheRoot)
{
    ASSERT_EQ(0, u32map_add(m, 0, &E[1]));
    // Zero is a valid key, so an empty slot is told by its null element and not by its key.
    EXPECT_EQ(&E[1], m->tree->elep);
    EXPECT_EQ(0u, m->tree->key);
    EXPECT_EQ(-1, u32map_add(m, 0, &E[2]));
    ASSERT_EQ(0, u32map_replace(m, 0, &E[2]));
    void* out = nullptr;
    ASSERT_EQ(0, u32map_get(m, 0, &out));
    EXPECT_EQ(&E[2], out);
}

TEST_F(U32Test, KeysSharingResiduesChainDownwardWithoutOverwriting)
{
    /* Multiples of 5*11*13 agree modulo 5, 11 and 13, so each one goes one
   * level deeper until the residues modulo 17 differ. */
    const uint32_t step = 5 * 11 * 13;
    // The keys are 0, 715, 1430, 2145 and 12155. An insert takes the first free node on its path,
    // so the first stays in the root and the others sink one level further each time.
    std::vector<uint32_t> keys = {0, step, 2 * step, 3 * step, 17 * step};
    for (size_t i = 0; i < keys.size(); i++)
        ASSERT_EQ(0, u32map_add(m, keys[i], &E[i]));
    EXPECT_EQ(0, depth_of(m->tree, keys[0]));
    EXPECT_EQ(1, depth_of(m->tree, keys[1]));
    EXPECT_EQ(2, depth_of(m->tree, keys[2]));
    EXPECT_EQ(3, depth_of(m->tree, keys[3]));
    EXPECT_EQ(4, depth_of(m->tree, keys[4])); /* agrees with 0 modulo 17 too */
    for (size_t i = 0; i < keys.size(); i++) {
        void* out = nullptr;
        ASSERT_EQ(0, u32map_get(m, keys[i], &out)) << keys[i];
        EXPECT_EQ(&E[i], out);
    }
    /* Multiples of the first seven primes follow the same chain to level 8. */
    const uint32_t deep = 5u * 11 * 13 * 17 * 19 * 23 * 29; /* 154040315 */
    ASSERT_EQ(0, u32map_add(m, deep, &E[6]));
    // The largest key used here, 4 * 154040315 = 616161260, still fits 32 bits, so the multiples
    // keep their zero residues.
    ASSERT_EQ(0, u32map_add(m, 2 * deep, &E[7]));
    ASSERT_EQ(0, u32map_add(m, 3 * deep, &E[8]));
    ASSERT_EQ(0, u32map_add(m, 4 * deep, &E[9]));
    void* out = nullptr;
    for (uint32_t k = 1; k <= 4; k++) {
        ASSERT_EQ(0, u32map_get(m, k * deep, &out));
        EXPECT_EQ(&E[5 + k], out);
    }
    // 5 * step is 3575. It follows the chain to level 3, where 3575 % 17 = 5 selects a son that
    // does not exist.
    EXPECT_EQ(-1, u32map_get(m, 5 * step, &out));
}

TEST_F(U32Test, DeleteGivesBackTheNodeAndAddMakesANewOne)
{
    ASSERT_EQ(0, u32map_add(m, 7, &E[1]));
    ASSERT_EQ(0, u32map_add(m, 12, &E[2])); /* 12 % 5 == 7 % 5: chains below 7 */
    ASSERT_NE(nullptr, hashtree_search(m->tree, 12));
    u32map_del(m, 12);
    void* out = nullptr;
    EXPECT_EQ(-1, u32map_get(m, 12, &out));
    EXPECT_EQ(nullptr, hashtree_search(m->tree, 12)); /* the node is gone */
    EXPECT_EQ(-1, find_firstson(m->tree, 0));
    ASSERT_EQ(0, u32map_add(m, 12, &E[3]));
    ASSERT_EQ(0, u32map_get(m, 12, &out));
    EXPECT_EQ(&E[3], out);

    EXPECT_EQ(0, u32map_del_specified(m, 7, &E[2]));
    // Key 7 sits in the root above 12, so removing it must not cut the path to 12, which is looked
    // up last.
    EXPECT_EQ(1, u32map_del_specified(m, 7, &E[1]));
    EXPECT_EQ(-1, u32map_get(m, 7, &out));
    EXPECT_EQ(0, u32map_get(m, 12, &out));
}

TEST_F(U32Test, CompressFreesEmptyNodesAndKeepsEveryKeyFindable)
{
    unsigned seed = std::random_device {}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    static int pool[32];
    std::map<uint32_t, void*> ref;
    for (int round = 0; round < 4; round++) {
        for (int i = 0; i < 400; i++) {
            // Three in four draws stay below 2000, which makes shared residues and deep chains
            // likely; the rest cover the full 32-bit range.
            uint32_t key = rng() % 4 == 0 ? rng() : rng() % 2000;
            void* e = &pool[rng() % 32];
            if (ref.count(key) == 0) {
                ASSERT_EQ(0, u32map_add(m, key, e));
                ref[key] = e;
            }
        }
        for (auto it = ref.begin(); it != ref.end();) {
            if (rng() % 2) {
                u32map_del(m, it->first);
                it = ref.erase(it);
            } else {
                ++it;
            }
        }
        u32map_compress(m);
        for (auto& [key, e] : ref) {
            void* out = nullptr;
            ASSERT_EQ(0, u32map_get(m, key, &out)) << key;
            ASSERT_EQ(e, out);
        }
        /* Every remaining node holds an element: nothing empty is left. */
        std::vector<std::pair<hashtree_node*, int>> stack {{m->tree, 0}};
        // The stack carries the level along with the node, because the number of sons depends on
        // the level.
        size_t nodes = 0;
        while (!stack.empty()) {
            auto [n, level] = stack.back();
            stack.pop_back();
            nodes++;
            EXPECT_TRUE(n->elep != nullptr || n == m->tree);
            for (int i = 0; i < hashtree_prime[level]; i++)
                if (n->son[i])
                    stack.push_back({n->son[i], level + 1});
        }
        // An empty root above n filled nodes would make n + 1, so this also demands a filled root
        // while keys remain. With no keys the root alone counts as 1.
        EXPECT_EQ(std::max<size_t>(ref.size(), 1), nodes);
    }
    /* Emptied completely: compress leaves a fresh root. */
    for (auto& kv : ref)
        u32map_del(m, kv.first);
    u32map_compress(m);
    ASSERT_NE(nullptr, m->tree);
    EXPECT_EQ(nullptr, m->tree->elep);
    EXPECT_EQ(-1, find_firstson(m->tree, 0));
    EXPECT_EQ(0, u32map_add(m, 42, &pool[0]));
}

TEST_F(U32Test, CompressMovesALeafIntoAnEmptiedAncestor)
{
    ASSERT_EQ(0, u32map_add(m, 3, &E[1]));
    ASSERT_EQ(0, u32map_add(m, 8, &E[2])); /* level 1 below 3 */
    ASSERT_EQ(0, u32map_add(m, 4, &E[3])); /* level 1, son 4 */
    u32map_del(m, 3);
    // A leaf may move up to an emptied ancestor because that node lies on its own search path.
    // Both 8 and 4 are leaves below the root and either may be chosen, so the test asks only that
    // the root is filled.
    u32map_compress(m);
    EXPECT_NE(nullptr, m->tree->elep);
    void* out = nullptr;
    ASSERT_EQ(0, u32map_get(m, 8, &out));
    EXPECT_EQ(&E[2], out);
    ASSERT_EQ(0, u32map_get(m, 4, &out));
    EXPECT_EQ(&E[3], out);
    EXPECT_EQ(-1, u32map_get(m, 3, &out));
}

TEST_F(U32Test, ShutdownReleasesEachElementOnceThenFailsEverything)
{
    static int elems[50];
    for (uint32_t k = 0; k < 50; k++)
        ASSERT_EQ(0, u32map_add(m, k * 7, &elems[k]));
    // 14 is the key for k = 2, so elems[2] has left the map before the shutdown and must not be
    // released by it.
    u32map_del(m, 14);
    static std::map<void*, int> seen;
    seen.clear();
    u32map_shutdown(m, [](void* e) { seen[e]++; });
    EXPECT_EQ(49u, seen.size());
    EXPECT_EQ(0u, seen.count(&elems[2]));
    for (auto& kv : seen)
        EXPECT_EQ(1, kv.second);
    void* out = nullptr;
    EXPECT_EQ(-1, u32map_add(m, 1, &E[0]));
    EXPECT_EQ(-1, u32map_replace(m, 1, &E[0]));
    EXPECT_EQ(-1, u32map_get(m, 0, &out));
    EXPECT_EQ(nullptr, u32map_getfirst(m));
    u32map_del(m, 0);
    u32map_compress(m);
    EXPECT_EQ(nullptr, m->tree);
}

size_t hashtree_nodes(const hashtree_node* n, int level)
{
    if (n == nullptr)
        return 0;
    size_t c = 1;
    // Nodes at the maximum depth are counted but not entered. Empty nodes count too, which is what
    // exposes leftovers.
    if (level < hashtree_depth_max)
        for (int i = 0; i < hashtree_prime[level]; i++)
            c += hashtree_nodes(n->son[i], level + 1);
    return c;
}

/* 3000 short-lived keys keep no nodes, and every live key stays findable. */
TEST_F(U32Test, ShortLivedKeysLeaveOnlyTheRoot)
{
    const uint32_t seed = std::random_device {}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    std::map<uint32_t, void*> live;
    for (int i = 0; i < 3000; i++) {
        uint32_t k = rng();
        if (live.count(k) != 0)
            continue;
        ASSERT_EQ(0, u32map_add(m, k, &E[i % 10]));
        live[k] = &E[i % 10];
        // At most 40 keys stay alive. The victims are random and go through either delete call, so
        // both have to give nodes back.
        while (live.size() > 40) {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            if (rng() % 2)
                ASSERT_EQ(1, u32map_del_specified(m, it->first, it->second));
            else
                u32map_del(m, it->first);
            live.erase(it);
        }
        for (auto& kv : live) {
            void* out = nullptr;
            ASSERT_EQ(0, u32map_get(m, kv.first, &out)) << kv.first;
            ASSERT_EQ(kv.second, out);
        }
        // The one node beyond the live keys allows for a root that stays without an element.
        ASSERT_LE(hashtree_nodes(m->tree, 0), live.size() + 1);
    }
    for (auto& kv : live)
        u32map_del(m, kv.first);
    EXPECT_EQ(1u, hashtree_nodes(m->tree, 0));
}

TEST(HashTree, GetFirstIsPreOrderAndPopTakesTheFirstLeaf)
{
    hashtree_node* root = hashtree_create();
    ASSERT_EQ(0, hashtree_insert(root, 9, &E[0]));  /* root */
    ASSERT_EQ(0, hashtree_insert(root, 4, &E[1]));  /* son 4 */
    ASSERT_EQ(0, hashtree_insert(root, 1, &E[2]));  /* son 1 */
    ASSERT_EQ(0, hashtree_insert(root, 56, &E[3])); /* 56%5=1: below son 1 */
    EXPECT_EQ(root, hashtree_getfirst(root));
    hashtree_delete(root, 9);
    // With the root emptied, the first element in pre-order is in the lowest used son. 1 % 5 = 1
    // comes before 4 % 5 = 4, so it is E[2].
    EXPECT_EQ(&E[2], hashtree_getfirst(root)->elep);
    EXPECT_EQ(1, find_firstson(root, 0));
    // Goes down the first sons to a leaf, here 56 below 1, and detaches it. The node then belongs
    // to the caller, who frees it separately from the tree.
    hashtree_node* leaf = pop_firstleafnode(root, 0);
    EXPECT_EQ(56u, leaf->key);
    EXPECT_EQ(nullptr, hashtree_search(root, 56));
    free(leaf);
    hashtree_free(root);
}

}  // namespace

// xdelta3's "FGK" secondary compression: adaptive Huffman coding in the
// manner of Faller, Gallager and Knuth. Encoder and decoder start from the
// same tree and change it the same way after every byte, so no code table
// is sent. The tree of a section kind lives on from window to window.
//
// Bits are taken least significant first from each byte. A byte already
// seen is the path from the root to its leaf (0 left, 1 right). A byte not
// seen yet is the path to the "unseen" leaf, then its rank among the unseen
// bytes in ascending order, most significant bit first, in as many bits as
// the largest rank needs; the last unseen byte needs no rank. At the very
// start the tree is the unseen leaf alone, so the first byte is a rank only.
// After the last byte of a section, the rest of its final input byte must be
// zero bits, and no input byte may follow.
//
// The tree is kept with its nodes in one order by weight (the root last).
// Nodes of equal weight form groups; before a node's weight grows it trades
// places with the last node of its group, which keeps the order sorted.
// Group bookkeeping follows xdelta3's exactly, quirks included (two nodes of
// equal weight may sit in different groups, and groups are reused most
// recently freed first): the tree shape, and so every code, depends on it.

#include <algorithm>
#include <array>
#include <utility>

#include "detail.hpp"
#include "secondary.hpp"

namespace vyro::vcdiff::detail {
namespace {

constexpr unsigned symbol_count = 256;
constexpr std::uint16_t none = 0xffff;
// Leaves are the bytes 0..255, inner nodes 256..510, then the unseen leaf.
constexpr std::uint16_t first_inner = symbol_count;
constexpr std::uint16_t unseen_leaf = 2 * symbol_count - 1;
constexpr unsigned node_count = 2 * symbol_count;
constexpr unsigned group_count = 2 * (2 * symbol_count - 1);
// Weights count bytes; the root's must never wrap.
constexpr std::uint32_t max_weight = UINT32_MAX - 1;

// Bits of the rank of an unseen byte among `unseen` of them.
unsigned rank_bits(unsigned unseen)
{
    unsigned bits = 0;
    while (unseen > (1u << bits))
        ++bits;
    return bits;
}

class fgk_codec : public secondary_codec {
public:
    fgk_codec()
    {
        for (auto& n : m_nodes)
            n = tree_node{};
        for (unsigned i = 0; i < symbol_count; ++i)
            m_unseen_bytes[i] = static_cast<std::uint8_t>(i);
        for (unsigned g = 0; g < group_count; ++g)
            m_next_free[g] = static_cast<std::uint16_t>(g + 1 < group_count ? g + 1 : none);
        m_root = unseen_leaf;
        place(unseen_leaf, 0);
        m_placed = 1;
    }

    void decode(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t out_size) override
    {
        if (out_size == 0)
            fail(result::invalid_input, "secondary decoder invalid output size");
        if (out_size > max_weight - m_nodes[m_root].weight)
            fail(result::limit_exceeded, "FGK sections of one kind decode to more than %u bytes in all",
                 static_cast<unsigned>(max_weight));

        const std::uint8_t* const end = in + in_size;
        std::size_t produced = 0;
        std::uint16_t at = m_root;
        unsigned rank = 0;
        unsigned rank_have = 0;
        for (;;) {
            if (in == end)
                fail(result::invalid_input, "secondary decoder end of input (%zu of %zu bytes decoded)", produced,
                     out_size);
            const unsigned byte = *in++;
            for (unsigned bit = 0; bit < 8; ++bit) {
                const unsigned b = (byte >> bit) & 1;
                if (m_nodes[at].weight == 0) {
                    // On the unseen leaf: a rank bit.
                    rank = (rank << 1) | b;
                    if (++rank_have < rank_bits(m_unseen))
                        continue;
                } else {
                    at = m_nodes[at].child[b];
                    const tree_node& n = m_nodes[at];
                    if (n.child[0] != none)
                        continue;
                    if (n.weight == 0 && m_unseen != 1)
                        continue;  // the unseen leaf: its rank follows
                }
                const unsigned symbol = m_nodes[at].weight == 0 ? nth_unseen(rank) : at;
                out[produced++] = static_cast<std::uint8_t>(symbol);
                count(symbol);
                if (produced == out_size) {
                    if ((byte >> bit) >> 1 != 0)
                        fail(result::invalid_input, "secondary decoder garbage after the last code");
                    if (in != end)
                        fail(result::invalid_input, "secondary decoder finished with unused input (%zu bytes)",
                             static_cast<std::size_t>(end - in));
                    return;
                }
                at = m_root;
                rank = 0;
                rank_have = 0;
            }
        }
    }

private:
    struct tree_node {
        std::uint32_t weight = 0;
        std::uint16_t parent = none;
        std::uint16_t child[2] = {none, none};  // none in both for a leaf
        std::uint16_t group = none;
    };

    // Position in the order counted from its heavy end: the root is 0, the
    // unseen leaf (while there is one) the last.
    void place(std::uint16_t node, unsigned position)
    {
        m_order[position] = node;
        m_position[node] = static_cast<std::uint16_t>(position);
    }
    std::uint16_t heavier_neighbour(std::uint16_t node) const
    {
        const unsigned p = m_position[node];
        return p == 0 ? none : m_order[p - 1];
    }
    std::uint16_t lighter_neighbour(std::uint16_t node) const
    {
        const unsigned p = m_position[node] + 1u;
        return p >= m_placed ? none : m_order[p];
    }
    std::uint16_t& slot_in_parent(std::uint16_t node)
    {
        tree_node& parent = m_nodes[m_nodes[node].parent];
        return parent.child[parent.child[1] == node ? 1 : 0];
    }

    std::uint16_t new_group(std::uint16_t leader)
    {
        const std::uint16_t g = m_free_group;
        if (g == none)
            fail(result::invalid_input, "secondary decoder ran out of FGK groups");
        m_free_group = m_next_free[g];
        m_leader[g] = leader;
        return g;
    }
    void free_group(std::uint16_t g)
    {
        m_next_free[g] = m_free_group;
        m_free_group = g;
    }

    unsigned nth_unseen(unsigned rank) const
    {
        // A rank past the end names the last unseen byte, as xdelta3 has it.
        return m_unseen_bytes[std::min(rank, m_unseen - 1)];
    }

    // One more occurrence of `symbol`: weights grow from its leaf to the
    // root, each node first moved to the heavy end of its group.
    void count(unsigned symbol)
    {
        std::uint16_t node = static_cast<std::uint16_t>(symbol);
        if (m_nodes[node].weight == 0)
            add_leaf(node);
        for (unsigned depth = 0; node != m_root; ++depth) {
            if (depth == node_count)
                fail(result::invalid_input, "secondary decoder FGK tree is broken");
            lead_group(node);
            regroup(node);
            ++m_nodes[node].weight;
            node = m_nodes[node].parent;
        }
        ++m_nodes[m_root].weight;
    }

    // Gives the first occurrence of `leaf` a place in the tree, still with
    // weight 0.
    void add_leaf(std::uint16_t leaf)
    {
        tree_node& l = m_nodes[leaf];
        tree_node& unseen = m_nodes[unseen_leaf];
        const unsigned position = m_position[unseen_leaf];
        l.child[0] = l.child[1] = none;

        if (m_unseen == 1) {
            // The last unseen byte takes the unseen leaf's place.
            l.parent = unseen.parent;
            slot_in_parent(unseen_leaf) = leaf;
            place(leaf, position);
            const std::uint16_t heavier = heavier_neighbour(leaf);
            l.group = m_nodes[heavier].weight == 1 ? m_nodes[heavier].group : new_group(leaf);
            m_unseen = 0;
            return;
        }

        // A new inner node takes the unseen leaf's place, with the unseen
        // leaf on its left and the new leaf on its right.
        const std::uint16_t inner = m_next_inner++;
        tree_node& i = m_nodes[inner];
        i.weight = 0;
        i.parent = unseen.parent;
        if (unseen_leaf == m_root) {
            m_root = inner;
            l.group = new_group(leaf);
            i.group = new_group(inner);
        } else {
            slot_in_parent(unseen_leaf) = inner;
            const std::uint16_t heavier = heavier_neighbour(unseen_leaf);
            i.group = m_nodes[heavier].weight == 1 ? m_nodes[heavier].group : new_group(inner);
            l.group = i.group;
        }
        i.child[0] = unseen_leaf;
        i.child[1] = leaf;
        l.parent = inner;
        unseen.parent = inner;
        place(inner, position);
        place(leaf, position + 1);
        place(unseen_leaf, position + 2);
        m_placed = position + 3;

        std::uint8_t* const end = m_unseen_bytes.data() + m_unseen;
        std::uint8_t* const found = std::find(m_unseen_bytes.data(), end, static_cast<std::uint8_t>(leaf));
        std::copy(found + 1, end, found);
        --m_unseen;
    }

    // Trades places (in the order and in the tree) with the leader of the
    // node's group, unless the leader is the node itself or its parent.
    void lead_group(std::uint16_t node)
    {
        tree_node& n = m_nodes[node];
        if (n.weight == 0)
            return;
        if (n.group >= group_count)
            fail(result::invalid_input, "secondary decoder FGK tree is broken");
        const std::uint16_t leader = m_leader[n.group];
        if (leader == node || leader == n.parent)
            return;
        const unsigned node_position = m_position[node];
        place(node, m_position[leader]);
        place(leader, node_position);
        std::uint16_t& node_slot = slot_in_parent(node);
        std::uint16_t& leader_slot = slot_in_parent(leader);
        std::swap(n.parent, m_nodes[leader].parent);
        std::swap(node_slot, leader_slot);
        m_leader[n.group] = node;
    }

    // The node, now the leader of its group, is about to weigh one more:
    // it leaves its group for the group of the next weight up, or a new one.
    void regroup(std::uint16_t node)
    {
        tree_node& n = m_nodes[node];
        if (n.weight == 0)
            return;
        const std::uint16_t heavier = heavier_neighbour(node);
        const std::uint16_t lighter = lighter_neighbour(node);
        const bool joins_heavier = heavier != m_root && n.weight + 1 == m_nodes[heavier].weight;

        if (lighter == n.child[1] && n.child[0] != none && m_nodes[n.child[0]].weight == 0) {
            // Parent of the unseen leaf, its other child just below it.
            if (joins_heavier) {
                free_group(n.group);
                n.group = m_nodes[heavier].group;
                m_nodes[lighter].group = n.group;
            }
            return;
        }
        if (lighter == (m_unseen != 0 ? unseen_leaf : none))
            return;
        if (m_nodes[lighter].group == n.group)
            m_leader[n.group] = lighter;
        else
            free_group(n.group);
        n.group = joins_heavier ? m_nodes[heavier].group : new_group(node);
    }

    std::array<tree_node, node_count> m_nodes;
    std::array<std::uint16_t, node_count> m_order{};
    std::array<std::uint16_t, node_count> m_position{};
    unsigned m_placed = 0;
    std::uint16_t m_root = none;
    std::uint16_t m_next_inner = first_inner;

    std::array<std::uint8_t, symbol_count> m_unseen_bytes{};
    unsigned m_unseen = symbol_count;

    std::array<std::uint16_t, group_count> m_leader{};
    std::array<std::uint16_t, group_count> m_next_free{};
    std::uint16_t m_free_group = 0;
};

}  // namespace

std::unique_ptr<secondary_codec> make_fgk_codec() { return std::make_unique<fgk_codec>(); }

}  // namespace vyro::vcdiff::detail

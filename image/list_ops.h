// Operation codes of an image list. The list, the grid and the per-image parameter list
// exchange them so the parameter records stay at the same index as their images.
#pragma once
#include <cstdint>
#include <vector>

namespace quarvel {

constexpr int32_t QVM_OP_NONE = 0;
constexpr int32_t QVM_OP_INSERT = 1;     // idx: the new entry; extra -1
constexpr int32_t QVM_OP_DELETE = 2;     // idx: the removed entry; extra -1
constexpr int32_t QVM_OP_MOVE = 3;       // idx: old index; extra: new index
constexpr int32_t QVM_OP_SWAP = 4;       // idx: first index; extra: second index
constexpr int32_t QVM_OP_MOVEGROUP = 5;  // group: the moved indexes; extra: target index
constexpr int32_t QVM_OP_CLEAR = 6;      // idx -1; extra -1
constexpr int32_t QVM_OP_ALLOCATE = 7;   // extra: the new count

// One list operation as it is reported to whoever keeps records aligned with the list.
struct TQVListOperation {
  int32_t Operation = QVM_OP_NONE;
  int32_t Idx = -1;
  int32_t ExtraParam = -1;
  std::vector<int32_t> Group;
};

}  // namespace quarvel

#pragma once
// The tables of the volume lists.
//
// VLVolumesTableView, the volume picker's table: Tab moves the keyboard focus on to the next
// control instead of the next cell; after a key press that changed the selected row, and after
// every mouse press, it tells its delegate (doVolumeChanged), so that the picker's select
// button follows the selection.
//
// DropTargetTable, the whitelist's table: takes items dragged from a file manager. It finds
// where a drop would land as a row and an operation (onto that row, or above it; below the
// last row is "above" the row count) and leaves the decision to its delegate.
#include <QTableWidget>
#include <functional>

class QMimeData;

namespace ha {

class VLVolumesTableView : public QTableWidget {
 public:
  using QTableWidget::QTableWidget;
  // The delegate's doVolumeChanged; none: nothing is told.
  std::function<void()> doVolumeChanged;
  // The first selected row, -1 when none.
  int selectedRow() const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
};

enum class DropOperation { On, Above };

class DropTargetTable : public QTableWidget {
 public:
  using QTableWidget::QTableWidget;
  // Whether a drop of `data` at (row, operation) would be taken; and taking it.
  std::function<bool(const QMimeData* data, int row, DropOperation operation)> validateDrop;
  std::function<bool(const QMimeData* data, int row, DropOperation operation)> acceptDrop;
  // Where a drop at `pos` (viewport coordinates) lands.
  std::pair<int, DropOperation> proposedDrop(const QPoint& pos) const;

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  bool wouldTake(const QMimeData* data, const QPoint& pos) const;
};

}  // namespace ha

// Checks of an administration list through its grid frame: a header filter takes rows away, title
// clicks sort both ways and back, the export writes the rows with their captions, and the column
// widths come back under the screen's layout key.
#pragma once

#include "db/dataset.h"
#include "forms/forms.h"

#include <QFile>
#include <QStringList>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace listframe {

// The texts of a field over every row of the list, in the list's order.
inline QStringList texts(TFGrid &grid, const QString &field) {
    db::DataSet &ds = *grid.dataSet();
    ds.fetchAll();
    QStringList out;
    for (int r = 0; r < ds.fetchedRows(); ++r)
        out << ds.value(r, ds.fieldIndex(field)).toString();
    return out;
}

// Whether the spreadsheet holds a cell of that value (a text cell or a number cell).
inline bool hasCell(const QString &xml, const QString &value) {
    return xml.contains(QStringLiteral("<![CDATA[") + value + QStringLiteral("]]>")) ||
           xml.contains(QStringLiteral(">") + value + QStringLiteral("</Data>"));
}

// values: the field's distinct texts as the list first shows them (two at least).
inline void expectFilterSortExport(TFGrid &grid, const QString &field, const QString &caption,
                                   const QStringList &values) {
    ASSERT_GE(values.size(), 2);
    ASSERT_EQ(texts(grid, field), values);
    const int column = grid.fieldIndex(field);
    ASSERT_TRUE(grid.isFieldVisible(column));
    EXPECT_EQ(grid.displayLabel(column), caption);

    FilterHeader *bar = grid.dbGrid()->filterHeader();
    bar->setFilterValue(column, values[1]);
    grid.filter()->headerChanged();
    EXPECT_EQ(texts(grid, field), QStringList{values[1]});
    bar->setFilterValue(column, QString());
    grid.filter()->headerChanged();
    EXPECT_EQ(texts(grid, field), values);

    QStringList sorted = values;
    std::sort(sorted.begin(), sorted.end());
    grid.sort()->titleClick(column);
    EXPECT_EQ(texts(grid, field), sorted);
    std::reverse(sorted.begin(), sorted.end());
    grid.sort()->titleClick(column);
    EXPECT_EQ(texts(grid, field), sorted);
    grid.sort()->titleClick(column);
    EXPECT_EQ(texts(grid, field), values);

    qputenv("TARV_SPREADSHEET", "/bin/true");
    const qsizetype before = ExportFiles().size();
    grid.ExpXMLExecute();
    qunsetenv("TARV_SPREADSHEET");
    ASSERT_EQ(ExportFiles().size(), before + 1);
    QFile file(ExportFiles().last());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString xml = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(hasCell(xml, caption));
    for (const QString &v : values)
        EXPECT_TRUE(hasCell(xml, v)) << v.toStdString();
}

// Opens the screen, widens the field's column, closes it and opens it again.
template <typename Screen>
void expectWidthKept(const std::function<std::unique_ptr<Screen>()> &open,
                     const std::function<TFGrid *(Screen &)> &gridOf, const QString &field) {
    int column = -1;
    {
        std::unique_ptr<Screen> first = open();
        TFGrid *grid = gridOf(*first);
        column = grid->fieldIndex(field);
        ASSERT_GE(column, 0);
        ASSERT_NE(grid->dbGrid()->columnWidth(column), 211);
        grid->dbGrid()->setColumnWidth(column, 211);
    }
    std::unique_ptr<Screen> again = open();
    EXPECT_EQ(gridOf(*again)->dbGrid()->columnWidth(column), 211);
}

} // namespace listframe

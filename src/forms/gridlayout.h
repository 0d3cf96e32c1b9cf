// What a list frame keeps in the window-layout store: its columns, its filter dialog, its tool
// bars and its auto-refresh choice, each under the host's layout key.
#pragma once

#include <QString>

class QDialog;
class QWidget;
class TFGrid;

void LoadGridColumns(TFGrid *grid, const QString &key);
void SaveGridColumns(TFGrid *grid, const QString &key);
void LoadGridBands(TFGrid *grid, const QString &key);
void SaveGridBands(TFGrid *grid, const QString &key);
void LoadGridAutoRefresh(bool &on, int &period, const QString &key);
void SaveGridAutoRefresh(bool on, int period, const QString &key);
// The placement of a dialog and the size of its panel "Panel4" when it has one.
void LoadFilterDialogLayout(QDialog *dlg, const QString &key);
void SaveFilterDialogLayout(QDialog *dlg, const QString &key);

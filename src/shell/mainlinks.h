// The main window's calls into the macro bridge, the crypto plug-ins, the foreign core-banking
// interface, the window-layout store and the log window, gathered in one place.
#pragma once

#include <QString>
#include <QStringList>

class QStatusBar;
class QWidget;
struct CKavItf;

namespace mainlinks {

// Macro bridge: the engine binding, the cache of compiled modules and the runs.
void loadMacroEngine(); // raises AppError with the binding's text
CKavItf *macroEngine(); // none before loadMacroEngine
void startMacroCache(const QString &macroDir, const QString &tempDir);
bool runMacro(const QString &file, const QString &proc);
bool runMacroDate(const QString &file, const QString &proc, quint32 packedDate);
bool runMacroStrings(const QString &file, const QString &proc, const QStringList &args);
bool runGateRecordMacro(const QString &file, const QString &proc, int node, const QString &letter,
                        const QString &text);
// The file name under which the macro cache finds a module.
QString macroModuleFileName(const QString &module);
// The last run could not find or compile its module, failed or was stopped.
bool lastMacroRunFailed();
// A termination signal: the running macro stops and the program ends after it. Safe in a
// signal handler.
void requestMacroTermination();
void forgetMacroTermination();
// The status bar whose panel 1 shows the macro status text.
void registerMacroStatusBar(QStatusBar *bar);
void clearMacroCache(); // drops every macro context
void freeKavStructs();
void stopMacroCache();
void unloadMacroEngine();

// The step engine's send step (kind 201) runs the exchange's send step.
void linkSendStep();
// The form designer: the exchange caches it drops when it closes.
void linkFormDesigner();

// Crypto plug-ins.
void loadCryptoPlugins();
bool activeCryptPlugin(QString &info); // the active plug-in's information text
bool initAllCryptPlugins();
bool checkActiveCryptPlugin();
bool exchangeKeyReady();

// Foreign core-banking interface.
void loadFrnAbs();
bool frnAbsLoaded();
void unloadFrnAbs();
// The foreign interface's operational day, the given day when it does not tell.
quint32 frnAbsOperationalDay(quint32 fallback);
// Registration through the foreign interface (batch or its own dialog).
bool frnAbsLogin();

// Window-layout store and log window.
void loadFormPlacement(QWidget *window, const QString &key);
void saveFormPlacement(QWidget *window, const QString &key);
bool loadLayoutFlag(const QString &key, const QString &name);
void saveLayoutFlag(bool value, const QString &key, const QString &name);
void showLogWindow();
bool logWindowOpen();

// The program's version text.
QString productVersion();

} // namespace mainlinks

// The modes of the files and directories the program makes for an installation: its owner's only.
#pragma once

#include <QFile>

inline constexpr QFile::Permissions OwnerOnlyFile = QFile::ReadOwner | QFile::WriteOwner;
inline constexpr QFile::Permissions OwnerOnlyDir =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

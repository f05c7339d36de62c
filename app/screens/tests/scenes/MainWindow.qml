// The app root over the standalone root (default settings): the home page with its navigation.
import QtQuick
import Veyra.Widgets
import Veyra.Screens

Main {}

// The tools page and the common sites in their frames: wide, side by side with the override page
// below the tools; narrow, the tools above the sites.
import QtQuick
import QtQuick.Layouts
import Veyra.Widgets
import Veyra.Screens

Item {
    id: scene
    readonly property bool wide: width > 700

    GridLayout {
        anchors.fill: parent
        columns: scene.wide ? 3 : 1
        columnSpacing: 0
        rowSpacing: 0

        CommonScaffold {
            Layout.fillWidth: true
            Layout.fillHeight: true
            title: Texts.tools
            ToolsPage { anchors.fill: parent }
        }
        CommonScaffold {
            visible: scene.wide
            Layout.fillWidth: true
            Layout.fillHeight: true
            title: Texts.override
            OverridePage { anchors.fill: parent }
        }
        CommonScaffold {
            Layout.fillWidth: true
            Layout.fillHeight: true
            title: "常用网址"
            CommonSitesPage { anchors.fill: parent }
        }
    }
}

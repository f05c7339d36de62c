// A home page until its own issue lands: its title, and for the user panel the "Tools" entry
// and the "常用网址" action.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veyra.Widgets
import Veyra.Screens

Rectangle {
    id: standIn
    property string label
    color: Theme.surface
    objectName: "standIn_" + label
    Accessible.role: Accessible.Pane
    Accessible.name: title.text

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12
        Text {
            id: title
            Layout.fillWidth: true
            text: Texts[standIn.label] || standIn.label
            font: Theme.titleLarge
            color: Theme.onSurface
            elide: Text.ElideRight
        }
        Button {
            visible: standIn.label === "userPanel"
            text: Texts.tools || "Tools"
            Accessible.role: Accessible.Button
            Accessible.name: text
            onClicked: AppRoot.routes.pushRoute("tools")
        }
        Button {
            visible: standIn.label === "userPanel"
            text: "常用网址"
            Accessible.role: Accessible.Button
            Accessible.name: text
            onClicked: AppRoot.routes.pushRoute("OtherSitePage")
        }
        Item { Layout.fillHeight: true }
    }
}

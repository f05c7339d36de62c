// A lazily built list of section entries (buildSectionRows' headers, rows and zero-height
// dividers) with 16 pixels below the last one; rowDelegate draws a row from its `value`.
import QtQuick
import Veyra.Widgets

ListView {
    id: list

    property var entries: []
    property Component rowDelegate

    model: entries
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    footer: Item { width: 1; height: 16 }

    delegate: Loader {
        id: entry
        required property var modelData
        required property int index
        width: ListView.view.width
        sourceComponent: modelData.kind === "header" ? header
                       : modelData.kind === "divider" ? divider : row

        Component {
            id: header
            ListHeader { objectName: "sectionHeader"; title: entry.modelData.title }
        }
        Component {
            id: divider
            Item {
                objectName: "sectionDivider"
                implicitHeight: 0
                Rectangle { width: parent.width; height: 1; color: Theme.outlineVariant }
            }
        }
        Component {
            id: row
            Loader {
                property var value: entry.modelData.value
                sourceComponent: list.rowDelegate
            }
        }
    }
}

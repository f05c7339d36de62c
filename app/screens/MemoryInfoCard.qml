// The memory card: the app's and the engine's memory (refreshed every 5 s while shown) over
// two waves; a press asks the engine to collect garbage.
import QtQuick
import Veyra.Widgets
import Veyra.Screens

CommonCard {
    id: card
    objectName: "memoryInfoCard"
    implicitHeight: 184
    height: 184
    infoLabel: Texts.memoryInfo
    infoIcon: Icons.glyph(0xE3DB)
    pressAction: () => memory.press()
    MemoryCardModel { id: memory }
    readonly property color waveColor: Qt.tint(Theme.secondaryContainer,
                                               Theme.dark ? Qt.rgba(1, 1, 1, 0.1)
                                                          : Qt.rgba(0, 0, 0, 0.1))
    Item {
        anchors.fill: parent
        Row {
            id: value
            x: 16
            width: parent.width - 32
            spacing: 8
            Text {
                objectName: "memoryNumber"
                text: memory.number
                font: Theme.titleLarge
                color: Theme.onSurface
                Accessible.role: Accessible.StaticText
                Accessible.name: memory.number + " " + memory.unit
            }
            Text {
                objectName: "memoryUnit"
                anchors.baseline: parent.children[0].baseline
                text: memory.unit
                font: Theme.titleMedium
                color: Theme.onSurfaceVariant
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        Item {
            // Inset so that its corners stay inside the card's rounded ones (r (1 - 1/sqrt 2)).
            readonly property real cornerInset: Math.ceil(card.radius * (1 - Math.SQRT1_2))
            anchors.top: value.bottom
            anchors.topMargin: 12
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.leftMargin: cornerInset
            anchors.rightMargin: cornerInset
            anchors.bottomMargin: cornerInset
            WavePainter {
                anchors.fill: parent
                heightFactor: 0.35
                color: card.waveColor
                opacity: 0.6
            }
            WavePainter {
                anchors.fill: parent
                heightFactor: 0.9
                color: card.waveColor
            }
        }
    }
}

// One dashboard card by its view id: the card view of DashboardCards, else its stand-in (a
// filled card with the card's header, at the card's height, filling the tile's width).
import QtQuick
import Veyra.Widgets
import Veyra.Screens

Item {
    id: cardView
    property string view
    readonly property var header: DashboardCards.headers[view]
    readonly property Component own: DashboardCards.views[view] || null
    implicitHeight: loader.item ? loader.item.implicitHeight : 0
    objectName: "card_" + view

    Loader {
        id: loader
        width: cardView.width
        sourceComponent: cardView.own !== null ? cardView.own : standIn
    }
    Component {
        id: standIn
        CommonCard {
            width: cardView.width
            implicitHeight: cardView.header ? cardView.header.height : 84
            height: implicitHeight
            infoLabel: cardView.header ? (Texts[cardView.header.key] || cardView.header.key) : cardView.view
            infoIcon: cardView.header && cardView.header.icon ? Icons.glyph(cardView.header.icon) : ""
            pressAction: () => {}
        }
    }
}
